// The NEON back end of the fast encoder (rle_backend.h): sixteen bytes at a
// time, the counterpart of the SSE2 one (rle_backend_sse2.h) instruction for
// instruction where AArch64 has one; where it has no movemask, the bits of
// 64 compare bytes are gathered by pairwise adds.
#pragma once

#include "rle/rle_backend.h"
#include "rle/rle_builds.h"

#ifndef QUILTER_NEON
#error "the NEON back end builds only where QUILTER_NEON is set (rle_builds.h)"
#endif

#include <arm_neon.h>

namespace {
struct NeonBackend {
  static constexpr bool kBranchFreeCountrZero = true;  // rbit and clz: clz of 0 is 64
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static uint8x16_t load(const byte* p) {
    return vld1q_u8(p);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void put(byte* p, uint8x16_t v) {
    vst1q_u8(p, v);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static uint8x16_t highNibbles(uint8x16_t bytes) {
    return vshrq_n_u8(bytes, 4);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static uint8x16_t lowNibbles(uint8x16_t bytes) {
    return vandq_u8(bytes, vdupq_n_u8(kLowNibble));
  }
  // Bit k of the result set where byte k of the 64 in `v` (each 0 or 0xFF)
  // is set. Each byte keeps its own bit of eight (1, 2, 4, ... 128, twice
  // over), and three rounds of pairwise adds sum each eight into one byte:
  // bytes 0-7 of v[0] give result byte 0, bytes 8-15 byte 1, and so on.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t movemask(const uint8x16_t v[4]) {
    const uint8x16_t bit = vreinterpretq_u8_u64(vdupq_n_u64(0x8040201008040201ULL));
    const uint8x16_t sum0 = vpaddq_u8(vandq_u8(v[0], bit), vandq_u8(v[1], bit));
    const uint8x16_t sum1 = vpaddq_u8(vandq_u8(v[2], bit), vandq_u8(v[3], bit));
    const uint8x16_t sum = vpaddq_u8(sum0, sum1);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sum, sum)), 0);
  }

  // Each byte's two pixels compared, and each low nibble against the next
  // byte's high one; interleaved, the two give the pixels' bits in order.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void compare(const byte* in, uint8x16_t& hi,
                                                                  uint8x16_t& lo,
                                                                  uint8x16_t same[2]) {
    const uint8x16_t bytes = load(in);
    hi = highNibbles(bytes);
    lo = lowNibbles(bytes);
    const uint8x16_t within = vceqq_u8(hi, lo);
    const uint8x16_t across = vceqq_u8(lo, highNibbles(load(in + 1)));
    same[0] = vzip1q_u8(within, across);
    same[1] = vzip2q_u8(within, across);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t pairs(const byte* strip) {
    uint8x16_t hi, lo, same[4];
    compare(strip, hi, lo, same);
    compare(strip + 16, hi, lo, same + 2);
    return movemask(same);
  }
  // 0xFF in byte k where bit k of `bits` is set, for k < 16.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static uint8x16_t bytesOfBits(std::uint64_t bits) {
    const uint8x16_t v = vcombine_u8(vdup_n_u8(static_cast<std::uint8_t>(bits)),
                                     vdup_n_u8(static_cast<std::uint8_t>(bits >> 8)));
    return vtstq_u8(v, vreinterpretq_u8_u64(vdupq_n_u64(0x8040201008040201ULL)));
  }
  // The marked bytes of pixels `px`, `at` 0xFF where a pixel is marked.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static uint8x16_t mark(uint8x16_t px, uint8x16_t at) {
    return vmaxq_u8(px, vandq_u8(at, vdupq_n_u8(kPairCode)));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void expand(const byte* strip,
                                                                 std::uint64_t marks, byte* out) {
    for (int k = 0; k < 2; ++k) {
      const uint8x16_t bytes = load(strip + 16 * k);
      const uint8x16_t hi = highNibbles(bytes), lo = lowNibbles(bytes);
      // The high nibble comes first, so interleaving high nibbles with low
      // ones gives the pixels in order.
      put(out + 32 * k, mark(vzip1q_u8(hi, lo), bytesOfBits(marks >> (32 * k))));
      put(out + 32 * k + 16, mark(vzip2q_u8(hi, lo), bytesOfBits(marks >> (32 * k + 16))));
    }
  }
  struct Marked {
    uint8x16_t raw[4];
    uint8x16_t px[4];
  };
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t scan(const byte* strip,
                                                                        Marked& marked) {
    uint8x16_t same[4];
    for (int k = 0; k < 2; ++k) {
      uint8x16_t hi, lo;
      compare(strip + 16 * k, hi, lo, same + 2 * k);
      marked.raw[2 * k] = vzip1q_u8(hi, lo);
      marked.raw[2 * k + 1] = vzip2q_u8(hi, lo);
      marked.px[2 * k] = mark(marked.raw[2 * k], same[2 * k]);
      marked.px[2 * k + 1] = mark(marked.raw[2 * k + 1], same[2 * k + 1]);
    }
    return movemask(same);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void store(const Marked& marked, byte* out) {
    for (int k = 0; k < 4; ++k) put(out + 16 * k, marked.px[k]);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storePixels(const Marked& marked,
                                                                      byte* out) {
    for (int k = 0; k < 4; ++k) put(out + 16 * k, marked.raw[k]);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void unmarkLast(Marked& marked) {
    marked.px[3] = vcopyq_laneq_u8(marked.px[3], 15, marked.raw[3], 15);
  }
};
static_assert(StripBackend<NeonBackend>);
}  // namespace
