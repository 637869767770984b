// The portable and SSE2 builds of the fast encoder (rle_words.h), and the
// choice among all builds.
#include "convert/rle_fast.h"

#include <iterator>

#define QUILTER_WORD_TARGET
#include "convert/rle_words.h"

namespace {
long encodeRowsPortable(const byte* in, int linesize, long rows, byte* out) {
  return encodeRowsWith<Portable>(in, linesize, rows, out);
}

#ifdef QUILTER_SSE2
long encodeRowsSse2(const byte* in, int linesize, long rows, byte* out) {
  return encodeRowsWith<Sse2>(in, linesize, rows, out);
}
#endif

const EncoderBuild kBuilds[] = {
#ifdef QUILTER_AVX2
    {"avx2", encodeRowsAvx2},
#endif
#ifdef QUILTER_SSE2
    {"sse2", encodeRowsSse2},
#endif
    {"portable", encodeRowsPortable},
};

// The first build this host runs: AVX2, and the bit instructions (BMI1,
// BMI2) that every processor with it has, need asking.
const EncoderBuild* firstBuild() {
#ifdef QUILTER_AVX2
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
      !__builtin_cpu_supports("bmi2"))
    return &kBuilds[1];
#endif
  return &kBuilds[0];
}
}  // namespace

long encodeRows(const byte* in, int linesize, long rows, byte* out) {
  static const EncoderBuild* const best = firstBuild();
  return best->encode(in, linesize, rows, out);
}

const EncoderBuild* encoderBuilds(int& count) {
  const EncoderBuild* first = firstBuild();
  count = static_cast<int>(std::end(kBuilds) - first);
  return first;
}
