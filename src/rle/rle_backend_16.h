// The 16-byte back end of the fast encoder (rle_backend.h), written once over
// the few vector operations each instruction set supplies (`Ops`, in
// rle_backend_sse2.h and rle_backend_neon.h):
//   Vec                  a vector of 16 bytes
//   load(p), put(p, v)   16 bytes from and to memory, any alignment
//   highNibbles(v)       each byte's high nibble; lowNibbles(v) its low one
//   equal(a, b)          0xFF in each byte where a and b agree, else 0
//   zipLow(a, b)         bytes a0 b0 a1 b1 ... a7 b7; zipHigh(a, b) from a8
//   markPairs(px, same)  px (bytes 0 to 15) where `same` is 0, kPairCode
//                        where it is 0xFF
//   bits(v[4])           bit k set where byte k of the 64 (each 0 or 0xFF)
//                        is set
#pragma once

#include "rle/rle_backend.h"

namespace {
template <class Ops>
struct Backend16 {
  using Vec = typename Ops::Vec;
  static constexpr bool kBranchFreeCountrZero = Ops::kBranchFreeCountrZero;
  struct Scanned {
    Vec pixels[4];
    Vec marked[4];
  };
  // Sixteen cel bytes at a time: each byte's two pixels compared, and each
  // low nibble against the next byte's high one. The high nibble comes
  // first, so interleaving high nibbles with low ones gives the pixels in
  // order, and the two comparisons interleaved give their bits in order.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t scan(const byte* strip,
                                                                        Scanned& scanned) {
    Vec same[4];
    for (int k = 0; k < 2; ++k) {
      const Vec bytes = Ops::load(strip + 16 * k);
      const Vec hi = Ops::highNibbles(bytes), lo = Ops::lowNibbles(bytes);
      const Vec within = Ops::equal(hi, lo);
      const Vec across = Ops::equal(lo, Ops::highNibbles(Ops::load(strip + 16 * k + 1)));
      same[2 * k] = Ops::zipLow(within, across);
      same[2 * k + 1] = Ops::zipHigh(within, across);
      scanned.pixels[2 * k] = Ops::zipLow(hi, lo);
      scanned.pixels[2 * k + 1] = Ops::zipHigh(hi, lo);
      scanned.marked[2 * k] = Ops::markPairs(scanned.pixels[2 * k], same[2 * k]);
      scanned.marked[2 * k + 1] = Ops::markPairs(scanned.pixels[2 * k + 1], same[2 * k + 1]);
    }
    return Ops::bits(same);
  }
  // scan's mask alone: the bytes it makes are left unused.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t sameMask(const byte* strip) {
    Scanned unused;
    return scan(strip, unused);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storePixels(const Scanned& scanned,
                                                                      byte* out) {
    for (int k = 0; k < 4; ++k) Ops::put(out + 16 * k, scanned.pixels[k]);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storeMarked(const Scanned& scanned,
                                                                      byte* out) {
    for (int k = 0; k < 4; ++k) Ops::put(out + 16 * k, scanned.marked[k]);
  }
};
}  // namespace
