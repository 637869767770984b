// The AVX2 build of the fast encoder: the shared body (rle_strips.h) over
// the AVX2 back end. Every function here is built for AVX2 and the bit
// instructions that come with it (BMI1, BMI2), and runs only where
// hostRunsAvx2() says the host has them.
#define QUILTER_STRIP_TARGET [[gnu::target("avx2,bmi,bmi2")]]
#include "rle/rle_builds.h"

#ifdef QUILTER_AVX2
#include "rle/rle_backend_avx2.h"
#include "rle/rle_strips.h"

QUILTER_STRIP_TARGET long encodeRowsAvx2(const byte* in, int linesize, long rows, byte* out) {
  return fastEncode<Avx2Backend>(in, linesize, rows, out);
}

bool hostRunsAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}
#endif
