// The SSE2 back end of the fast encoder (rle_backend.h): sixteen bytes at a
// time. The AVX2 back end takes its expand from here.
#pragma once

#include "rle/rle_backend.h"
#include "rle/rle_builds.h"

#ifndef QUILTER_SSE2
#error "the SSE2 back end builds only where QUILTER_SSE2 is set (rle_builds.h)"
#endif

#include <emmintrin.h>

namespace {
struct Sse2Backend {
  static constexpr bool kBranchFreeCountrZero = false;
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static __m128i load(const byte* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void put(byte* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static __m128i highNibbles(__m128i bytes) {
    return _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static __m128i lowNibbles(__m128i bytes) {
    return _mm_and_si128(bytes, _mm_set1_epi8(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t movemask(__m128i v) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  }

  // Each byte's two pixels compared, and each low nibble against the next
  // byte's high one; interleaved, the two give the pixels' bits in order.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void compare(const byte* in, __m128i& hi,
                                                                  __m128i& lo, __m128i same[2]) {
    const __m128i bytes = load(in);
    hi = highNibbles(bytes);
    lo = lowNibbles(bytes);
    const __m128i within = _mm_cmpeq_epi8(hi, lo);
    const __m128i across = _mm_cmpeq_epi8(lo, highNibbles(load(in + 1)));
    same[0] = _mm_unpacklo_epi8(within, across);
    same[1] = _mm_unpackhi_epi8(within, across);
  }
  // 0xFF in byte k where bit k of `bits` is set, for k < 16.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static __m128i bytesOfBits(std::uint64_t bits) {
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(bits));
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_unpacklo_epi16(v, v);
    v = _mm_unpacklo_epi32(v, v);  // bits 0-7 in bytes 0-7, bits 8-15 in bytes 8-15
    const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
    return _mm_cmpeq_epi8(_mm_and_si128(v, select), select);
  }
  // The marked bytes of pixels `px`, `at` 0xFF where a pixel is marked.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static __m128i mark(__m128i px, __m128i at) {
    return _mm_max_epu8(px, _mm_and_si128(at, _mm_set1_epi8(static_cast<char>(kPairCode))));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void expand(const byte* strip,
                                                                 std::uint64_t marks, byte* out) {
    for (int k = 0; k < 2; ++k) {
      const __m128i bytes = load(strip + 16 * k);
      const __m128i hi = highNibbles(bytes), lo = lowNibbles(bytes);
      // The high nibble comes first, so interleaving high nibbles with low
      // ones gives the pixels in order.
      put(out + 32 * k, mark(_mm_unpacklo_epi8(hi, lo), bytesOfBits(marks >> (32 * k))));
      put(out + 32 * k + 16, mark(_mm_unpackhi_epi8(hi, lo), bytesOfBits(marks >> (32 * k + 16))));
    }
  }
  struct Marked {
    __m128i raw[4];
    __m128i px[4];
  };
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t scan(const byte* strip,
                                                                        Marked& marked) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      __m128i hi, lo, same[2];
      compare(strip + 16 * k, hi, lo, same);
      marked.raw[2 * k] = _mm_unpacklo_epi8(hi, lo);
      marked.raw[2 * k + 1] = _mm_unpackhi_epi8(hi, lo);
      marked.px[2 * k] = mark(marked.raw[2 * k], same[0]);
      marked.px[2 * k + 1] = mark(marked.raw[2 * k + 1], same[1]);
      mask |= (movemask(same[0]) | movemask(same[1]) << 16) << (32 * k);
    }
    return mask;
  }
  // scan's mask alone: the marked bytes it makes are left unused.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t pairs(const byte* strip) {
    Marked unused;
    return scan(strip, unused);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void store(const Marked& marked, byte* out) {
    for (int k = 0; k < 4; ++k) put(out + 16 * k, marked.px[k]);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storePixels(const Marked& marked,
                                                                      byte* out) {
    for (int k = 0; k < 4; ++k) put(out + 16 * k, marked.raw[k]);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void unmarkLast(Marked& marked) {
    const __m128i last = _mm_slli_si128(_mm_cvtsi32_si128(0xFF), 15);
    marked.px[3] = _mm_or_si128(_mm_andnot_si128(last, marked.px[3]),
                                _mm_and_si128(last, marked.raw[3]));
  }
};
static_assert(StripBackend<Sse2Backend>);
}  // namespace
