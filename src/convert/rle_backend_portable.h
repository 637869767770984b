// The portable back end of the fast encoder (rle_backend.h): plain C++, a
// pixel at a time, for any host.
#pragma once

#include <cstring>

#include "convert/rle_backend.h"

namespace {
struct PortableBackend {
  static constexpr bool kBranchFreeCountrZero = false;
  QUILTER_STRIP_TARGET static std::uint64_t pairs(const byte* strip) {
    std::uint64_t mask = 0;
    for (long k = 0; k < kStripBytes; ++k) {
      mask |= std::uint64_t{(strip[k] >> 4) == (strip[k] & kLowNibble)} << (2 * k);
      // For the last k this reads strip[kStripBytes], so one byte past the strip must be readable.
      // Bytes 0x55 0x5A set bits 0 and 1 and leave bit 2 clear.
      mask |= std::uint64_t{(strip[k] & kLowNibble) == (strip[k + 1] >> 4)} << (2 * k + 1);
    }
    return mask;
  }
  QUILTER_STRIP_TARGET static void expand(const byte* strip, std::uint64_t marks, byte* out) {
    for (long k = 0; k < kStripBytes; ++k) {
      // A marked pixel loses its value here; its equal right-hand neighbour supplies it, so 0x55
      // with only bit 0 marked gives kPairCode, 5.
      out[2 * k] = marks >> (2 * k) & 1 ? kPairCode : strip[k] >> 4;
      out[2 * k + 1] = marks >> (2 * k + 1) & 1 ? kPairCode : strip[k] & kLowNibble;
    }
  }
  struct Marked {
    byte px[kStripPixels];
    // Not a copy: the input must stay readable until storePixels and unmarkLast are done.
    const byte* strip;
  };
  QUILTER_STRIP_TARGET static std::uint64_t scan(const byte* strip, Marked& marked) {
    const std::uint64_t mask = pairs(strip);
    expand(strip, mask, marked.px);
    marked.strip = strip;
    return mask;
  }
  QUILTER_STRIP_TARGET static void store(const Marked& marked, byte* out) {
    std::memcpy(out, marked.px, kStripPixels);
  }
  QUILTER_STRIP_TARGET static void storePixels(const Marked& marked, byte* out) {
    // Expands again from the strip, as marks have overwritten values in px.
    expand(marked.strip, 0, out);
  }
  QUILTER_STRIP_TARGET static void unmarkLast(Marked& marked) {
    // Changes px only; the mask scan returned keeps its top bit.
    marked.px[kStripPixels - 1] = marked.strip[kStripBytes - 1] & kLowNibble;
  }
};
static_assert(StripBackend<PortableBackend>);
}  // namespace
