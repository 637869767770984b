// The SSE2 operations of the vector back end (rle_backend_vector.h), 16 bytes a vector.
#pragma once

#include "rle/rle_backend_vector.h"
#include "rle/rle_builds.h"

#ifndef QUILTER_SSE2
#error "the SSE2 back end builds only where QUILTER_SSE2 is set (rle_builds.h)"
#endif

#include <emmintrin.h>

namespace {
struct Sse2Ops {
  using Vec = __m128i;
  static constexpr bool kBranchFreeCountrZero = false;
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec load(const byte* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void put(byte* p, Vec v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  // SSE2 shifts 16-bit lanes only: the low byte's high nibble is cut from
  // what the high byte shifts in.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec highNibbles(Vec v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec lowNibbles(Vec v) {
    return _mm_and_si128(v, _mm_set1_epi8(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec equal(Vec a, Vec b) {
    return _mm_cmpeq_epi8(a, b);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipLow(Vec a, Vec b) {
    return _mm_unpacklo_epi8(a, b);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipHigh(Vec a, Vec b) {
    return _mm_unpackhi_epi8(a, b);
  }
  // The larger of the pixel and its mark (rle_backend.h).
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec markPairs(Vec px, Vec same) {
    return _mm_max_epu8(px, _mm_and_si128(same, _mm_set1_epi8(static_cast<char>(kPairCode))));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t bits(const Vec v[4]) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k)
      mask |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(v[k]))} << (16 * k);
    return mask;
  }
};
using Sse2Backend = VectorBackend<Sse2Ops>;
static_assert(StripBackend<Sse2Backend>);
}  // namespace
