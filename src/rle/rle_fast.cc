// The choice among the fast encoder's builds (rle_builds.h).
#include "rle/rle_fast.h"

#include <iterator>

#include "rle/rle_builds.h"

namespace {
bool always() { return true; }

// Every build made for this target, fastest first, with whether the host
// runs it.
struct Entry {
  EncoderBuild build;
  bool (*hostRuns)();
};
const Entry kBuilds[] = {
#ifdef QUILTER_AVX2
    {{"avx2", encodeRowsAvx2}, hostRunsAvx2},
#endif
#ifdef QUILTER_SSE2
    {{"sse2", encodeRowsSse2}, always},
#endif
#ifdef QUILTER_NEON
    {{"neon", encodeRowsNeon}, always},
#endif
#ifdef QUILTER_WASM_SIMD
    {{"simd128", encodeRowsWasmSimd}, always},
#endif
    {{"portable", encodeRowsPortable}, always},
};

// The builds this host runs, in the order of kBuilds.
struct Runnable {
  EncoderBuild builds[std::size(kBuilds)];
  int count = 0;
};
Runnable findRunnable() {
  Runnable r;
  for (const Entry& e : kBuilds)
    if (e.hostRuns()) r.builds[r.count++] = e.build;
  return r;
}
const Runnable& runnable() {
  static const Runnable r = findRunnable();
  return r;
}
}  // namespace

#ifdef QUILTER_CHECKS
long stripsByStrategy[kStripStrategies];
long stripsPassedOver;
#endif

long encodeRows(const byte* in, int linesize, long rows, byte* out) {
  return encoderInUse().encode(in, linesize, rows, out);
}

const EncoderBuild& encoderInUse() { return runnable().builds[0]; }

const EncoderBuild* encoderBuilds(int& count) {
  count = runnable().count;
  return runnable().builds;
}
