// The AVX2 operations of the vector back end (rle_backend_vector.h), 32
// bytes a vector: a strip's cel bytes in one load. Built for AVX2 and the
// bit instructions that come with it (rle_fast_avx2.cc's target).
#pragma once

#include "rle/rle_backend_vector.h"
#include "rle/rle_builds.h"

#ifndef QUILTER_AVX2
#error "the AVX2 back end builds only where QUILTER_AVX2 is set (rle_builds.h)"
#endif

#include <immintrin.h>

namespace {
struct Avx2Ops {
  using Vec = __m256i;
  static constexpr bool kBranchFreeCountrZero = true;  // tzcnt
  // Unpacking works inside each 16-byte half, so the 8-byte quarters are
  // loaded in the order 0, 2, 1, 3: zipLow then interleaves quarters 0 and
  // 1, cel bytes 0-15, and zipHigh quarters 2 and 3.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec load(const byte* p) {
    return _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0xD8);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void put(byte* p, Vec v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  // AVX2 shifts 16-bit lanes only: the low byte's high nibble is cut from
  // what the high byte shifts in.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec highNibbles(Vec v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec lowNibbles(Vec v) {
    return _mm256_and_si256(v, _mm256_set1_epi8(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec equal(Vec a, Vec b) {
    return _mm256_cmpeq_epi8(a, b);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipLow(Vec a, Vec b) {
    return _mm256_unpacklo_epi8(a, b);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipHigh(Vec a, Vec b) {
    return _mm256_unpackhi_epi8(a, b);
  }
  // The larger of the pixel and its mark (rle_backend.h).
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec markPairs(Vec px, Vec same) {
    return _mm256_max_epu8(px,
                           _mm256_and_si256(same, _mm256_set1_epi8(static_cast<char>(kPairCode))));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t bits(const Vec v[2]) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(v[0]))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(v[1]))} << 32;
  }
};
using Avx2Backend = VectorBackend<Avx2Ops>;
static_assert(StripBackend<Avx2Backend>);
}  // namespace
