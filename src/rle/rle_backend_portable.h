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
//   multiplying by 0x0102040810204080 (the sum of 2^(56 - 7j)) gives the
//   products at 56 + 8k - 7j. For k == j that is bit 56 + k, the one
//   wanted; for k < j it is below 56, for k > j at 64 or above, out of the
//   word. No two products share a place (8k - 7j == 8k' - 7j' only when
//   k == k' and j == j' for indices 0-7), so nothing carries, and the top
//   byte holds the eight bits alone.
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
  // The marked bytes of pixels `px`, `at` 0xFF where a pixel is marked.
  QUILTER_STRIP_TARGET static std::uint64_t mark(std::uint64_t px, std::uint64_t at) {
    return (px & ~at) | (kPairCode * kEveryByte & at);
  }

  struct Scanned {
    std::uint64_t pixels[8];
    std::uint64_t marked[8];
  };
  QUILTER_STRIP_TARGET static std::uint64_t scan(const byte* strip, Scanned& scanned) {
    for (int k = 0; k < 8; ++k) scanned.pixels[k] = pixelsOf(strip + 4 * k);
    const std::uint64_t pixel64 = strip[kStripBytes] >> 4;
    std::uint64_t mask = 0;
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t px = scanned.pixels[k];
      const std::uint64_t next = px >> 8 | (k < 7 ? scanned.pixels[k + 1] : pixel64) << 56;
      const std::uint64_t equal = ~((px ^ next) + ~kTopBits) & kTopBits;
      scanned.marked[k] = mark(px, bytesOfTopBits(equal));
      mask |= bitsOfTopBits(equal) << (8 * k);
    }
    return mask;
  }
  QUILTER_STRIP_TARGET static void storePixels(const Scanned& scanned, byte* out) {
    for (int k = 0; k < 8; ++k) put(out + 8 * k, scanned.pixels[k]);
  }
  QUILTER_STRIP_TARGET static void storeMarked(const Scanned& scanned, byte* out) {
    for (int k = 0; k < 8; ++k) put(out + 8 * k, scanned.marked[k]);
  }
};
static_assert(StripBackend<PortableBackend>);
static_assert(PortableBackend::byteSwap(0x0102030405060708) == 0x0807060504030201);
}  // namespace
