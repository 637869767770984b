// The portable back end of the fast encoder (rle_backend.h): plain C++ for
// any host, eight pixels at a time in a 64-bit integer, one pixel a byte.
//
// A "lane word" holds eight bytes with byte k at bits 8k to 8k + 7,
// whatever the host's byte order: stores put them in memory order. The
// tricks, each exact because no byte carries into the next:
// - Pixels of four cel bytes b0-b3: spread to b0 << 0 | b1 << 16 | ...,
//   then each byte's high nibble goes to byte 2k and its low one to 2k + 1.
// - Equal neighbours: d = pixels ^ (the same shifted by one pixel) is 0 to
//   15 a byte, so d + 0x7F sets a byte's top bit exactly when d is not 0.
// - Eight top bits to eight bits: with one bit at 8k for each byte k,
//   multiplying by 0x0102040810204080 (the sum of 2^(56 - 7k)) puts bit k
//   at 56 + k, and every other product lands on its own place below 56
//   (8k - 7j repeats for no other pair), so nothing carries into the top
//   byte.
#pragma once

#include <bit>
#include <cstring>

#include "rle/rle_backend.h"

namespace {
struct PortableBackend {
  static constexpr bool kBranchFreeCountrZero = false;
  static constexpr std::uint64_t kEveryByte = 0x0101010101010101;
  static constexpr std::uint64_t kTopBits = 0x80 * kEveryByte;

  QUILTER_STRIP_TARGET static constexpr std::uint64_t byteSwap(std::uint64_t x) {
    x = (x & 0x00FF00FF00FF00FF) << 8 | (x >> 8 & 0x00FF00FF00FF00FF);
    x = (x & 0x0000FFFF0000FFFF) << 16 | (x >> 16 & 0x0000FFFF0000FFFF);
    return x << 32 | x >> 32;
  }
  // The lane word `x` to the 8 bytes at `p`.
  QUILTER_STRIP_TARGET static void put(byte* p, std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::big) x = byteSwap(x);
    std::memcpy(p, &x, sizeof x);
  }
  // The eight pixels of the four cel bytes at `p`, as a lane word.
  QUILTER_STRIP_TARGET static std::uint64_t pixelsOf(const byte* p) {
    std::uint64_t x = std::uint64_t{p[0]} | std::uint64_t{p[1]} << 16 |
                      std::uint64_t{p[2]} << 32 | std::uint64_t{p[3]} << 48;
    const std::uint64_t low = 0x000F000F000F000F;
    return (x >> 4 & low) | (x & low) << 8;
  }
  // 0xFF in each byte where `x` has its top bit, else 0.
  QUILTER_STRIP_TARGET static std::uint64_t bytesOfTopBits(std::uint64_t x) {
    return (x >> 7 & kEveryByte) * 0xFF;
  }
  // Bit k set where byte k of `x` has its top bit.
  QUILTER_STRIP_TARGET static std::uint64_t bitsOfTopBits(std::uint64_t x) {
    return ((x >> 7 & kEveryByte) * 0x0102040810204080) >> 56;
  }
  // 0xFF in byte k where bit k of `bits` is set, for k < 8.
  QUILTER_STRIP_TARGET static std::uint64_t bytesOfBits(std::uint64_t bits) {
    const std::uint64_t select = 0x8040201008040201;
    const std::uint64_t x = (bits & 0xFF) * kEveryByte & select;  // bit k alone in byte k
    return bytesOfTopBits(((x & ~kTopBits) + ~kTopBits) | x);
  }
  // The marked bytes of pixels `px`, `at` 0xFF where a pixel is marked.
  QUILTER_STRIP_TARGET static std::uint64_t mark(std::uint64_t px, std::uint64_t at) {
    return (px & ~at) | (kPairCode * kEveryByte & at);
  }

  struct Marked {
    std::uint64_t raw[8];
    std::uint64_t px[8];
  };
  QUILTER_STRIP_TARGET static std::uint64_t scan(const byte* strip, Marked& marked) {
    for (int k = 0; k < 8; ++k) marked.raw[k] = pixelsOf(strip + 4 * k);
    const std::uint64_t pixel64 = strip[kStripBytes] >> 4;
    std::uint64_t mask = 0;
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t next = marked.raw[k] >> 8 | (k < 7 ? marked.raw[k + 1] : pixel64) << 56;
      const std::uint64_t equal = ~((marked.raw[k] ^ next) + ~kTopBits) & kTopBits;
      marked.px[k] = mark(marked.raw[k], bytesOfTopBits(equal));
      mask |= bitsOfTopBits(equal) << (8 * k);
    }
    return mask;
  }
  QUILTER_STRIP_TARGET static std::uint64_t pairs(const byte* strip) {
    Marked unused;
    return scan(strip, unused);
  }
  QUILTER_STRIP_TARGET static void expand(const byte* strip, std::uint64_t marks, byte* out) {
    for (int k = 0; k < 8; ++k)
      put(out + 8 * k, mark(pixelsOf(strip + 4 * k), bytesOfBits(marks >> (8 * k))));
  }
  QUILTER_STRIP_TARGET static void store(const Marked& marked, byte* out) {
    for (int k = 0; k < 8; ++k) put(out + 8 * k, marked.px[k]);
  }
  QUILTER_STRIP_TARGET static void storePixels(const Marked& marked, byte* out) {
    for (int k = 0; k < 8; ++k) put(out + 8 * k, marked.raw[k]);
  }
  QUILTER_STRIP_TARGET static void unmarkLast(Marked& marked) {
    const std::uint64_t last = std::uint64_t{0xFF} << 56;
    marked.px[7] = (marked.px[7] & ~last) | (marked.raw[7] & last);
  }
};
static_assert(StripBackend<PortableBackend>);
static_assert(PortableBackend::byteSwap(0x0102030405060708) == 0x0807060504030201);
}  // namespace
