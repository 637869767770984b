// The AVX2 build of the fast encoder: the shared body (rle_strips.h) over
// an AVX2 back end, a whole strip at a time. Every function here is built
// for AVX2 and the bit instructions that come with it (BMI1, BMI2), and
// runs only where hostRunsAvx2() says the host has them.
#define QUILTER_STRIP_TARGET [[gnu::target("avx2,bmi,bmi2")]]
#include "rle/rle_builds.h"

#ifdef QUILTER_AVX2
#include <immintrin.h>

#include "rle/rle_backend.h"
#include "rle/rle_strips.h"

namespace {
// The 16-byte back end (rle_backend_16.h) at twice the width: the same
// steps, but unpacking works inside each 16-byte half.
struct Avx2Backend {
  static constexpr bool kBranchFreeCountrZero = true;  // tzcnt
  struct Scanned {
    __m256i pixels[2];
    __m256i marked[2];
  };
  // The 32 bytes at `p`, with the 8-byte quarters in the order 0, 2, 1, 3:
  // unpacking then gives pixels 0-31, then 32-63.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static __m256i quarters(const byte* p) {
    return _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0xD8);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t scan(const byte* strip,
                                                                        Scanned& scanned) {
    const __m256i low = _mm256_set1_epi8(kLowNibble);
    const __m256i bytes = quarters(strip), next = quarters(strip + 1);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low);
    const __m256i lo = _mm256_and_si256(bytes, low);
    const __m256i within = _mm256_cmpeq_epi8(hi, lo);
    const __m256i across = _mm256_cmpeq_epi8(lo, _mm256_and_si256(_mm256_srli_epi16(next, 4), low));
    const __m256i same[2] = {_mm256_unpacklo_epi8(within, across),
                             _mm256_unpackhi_epi8(within, across)};
    scanned.pixels[0] = _mm256_unpacklo_epi8(hi, lo);
    scanned.pixels[1] = _mm256_unpackhi_epi8(hi, lo);
    const __m256i code = _mm256_set1_epi8(static_cast<char>(kPairCode));
    std::uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      scanned.marked[k] = _mm256_max_epu8(scanned.pixels[k], _mm256_and_si256(same[k], code));
      mask |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(same[k]))} << (32 * k);
    }
    return mask;
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t sameMask(const byte* strip) {
    Scanned unused;
    return scan(strip, unused);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storePixels(const Scanned& scanned,
                                                                      byte* out) {
    for (int k = 0; k < 2; ++k)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), scanned.pixels[k]);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storeMarked(const Scanned& scanned,
                                                                      byte* out) {
    for (int k = 0; k < 2; ++k)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), scanned.marked[k]);
  }
};
static_assert(StripBackend<Avx2Backend>);
}  // namespace

QUILTER_STRIP_TARGET long encodeRowsAvx2(const byte* in, int linesize, long rows, byte* out) {
  return fastEncode<Avx2Backend>(in, linesize, rows, out);
}

bool hostRunsAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}
#endif
