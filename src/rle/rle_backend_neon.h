// The NEON operations of the vector back end (rle_backend_vector.h), 16 bytes a vector.
#pragma once

#include "rle/rle_backend_vector.h"
#include "rle/rle_builds.h"

#ifndef QUILTER_NEON
#error "the NEON back end builds only where QUILTER_NEON is set (rle_builds.h)"
#endif

#include <arm_neon.h>

namespace {
struct NeonOps {
  using Vec = uint8x16_t;
  static constexpr bool kBranchFreeCountrZero = true;  // rbit and clz: clz of 0 is 64
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec load(const byte* p) { return vld1q_u8(p); }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void put(byte* p, Vec v) { vst1q_u8(p, v); }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec highNibbles(Vec v) {
    return vshrq_n_u8(v, 4);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec lowNibbles(Vec v) {
    return vandq_u8(v, vdupq_n_u8(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec equal(Vec a, Vec b) {
    return vceqq_u8(a, b);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipLow(Vec a, Vec b) {
    return vzip1q_u8(a, b);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipHigh(Vec a, Vec b) {
    return vzip2q_u8(a, b);
  }
  // The larger of the pixel and its mark (rle_backend.h).
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec markPairs(Vec px, Vec same) {
    return vmaxq_u8(px, vandq_u8(same, vdupq_n_u8(kPairCode)));
  }
  // AArch64 has no movemask: each byte keeps its own bit of eight (1, 2, 4,
  // ... 128, twice over), and three rounds of pairwise adds sum each eight
  // into one byte: bytes 0-7 of v[0] give result byte 0, bytes 8-15 byte 1,
  // and so on.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t bits(const Vec v[4]) {
    const Vec bit = vreinterpretq_u8_u64(vdupq_n_u64(0x8040201008040201ULL));
    const Vec sum0 = vpaddq_u8(vandq_u8(v[0], bit), vandq_u8(v[1], bit));
    const Vec sum1 = vpaddq_u8(vandq_u8(v[2], bit), vandq_u8(v[3], bit));
    const Vec sum = vpaddq_u8(sum0, sum1);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sum, sum)), 0);
  }
};
using NeonBackend = VectorBackend<NeonOps>;
static_assert(StripBackend<NeonBackend>);
}  // namespace
