// The vector back end of the fast encoder (rle_backend.h), written once for
// any vector width over the few operations each instruction set supplies
// (`Ops`, in rle_backend_sse2.h, rle_backend_neon.h, rle_backend_avx2.h),
// as a strip of 32 cel bytes is one or two vectors of kWidth bytes:
//   Vec                  a vector of bytes; kWidth = sizeof(Vec), 16 or 32
//   load(p)              kWidth bytes from memory, any alignment, in the
//                        order that makes zipLow and zipHigh below give the
//                        pixels in memory order: for 16 bytes, as they
//                        stand; AVX2, which zips within each 16-byte half,
//                        swaps the middle two 8-byte quarters
//   put(p, v)            kWidth bytes to memory, any alignment
//   highNibbles(v)       each byte's high nibble; lowNibbles(v) its low one
//   equal(a, b)          0xFF in each byte where a and b agree, else 0
//   zipLow(a, b)         a and b interleaved, byte by byte, from the first
//                        half of what load read: a0 b0 a1 b1 ... (for 16
//                        bytes, a0 b0 ... a7 b7); zipHigh(a, b) the second
//   markPairs(px, same)  px where `same` is 0, kPairCode where it is 0xFF
//   bits(v[64 / kWidth]) bit k set where byte k of the 64 (each 0 or 0xFF)
//                        is set
//   kBranchFreeCountrZero
//                        as rle_backend.h says
#pragma once

#include "rle/rle_backend.h"

namespace {
template <class Ops>
struct VectorBackend {
  using Vec = typename Ops::Vec;
  static constexpr long kWidth = sizeof(Vec);
  static constexpr int kLoads = kStripBytes / kWidth;  // vectors of cel bytes a strip
  static_assert(kWidth * kLoads == kStripBytes, "a strip is whole vectors");
  static constexpr bool kBranchFreeCountrZero = Ops::kBranchFreeCountrZero;
  struct Scanned {
    Vec pixels[2 * kLoads];
    Vec marked[2 * kLoads];
  };
  // A vector of cel bytes at a time: each byte's two pixels compared, and
  // each low nibble against the next byte's high one. The high nibble comes
  // first, so interleaving high nibbles with low ones gives the pixels in
  // order, and the two comparisons interleaved give their bits in order.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t scan(const byte* strip,
                                                                        Scanned& scanned) {
    Vec same[2 * kLoads];
    for (int k = 0; k < kLoads; ++k) {
      const Vec bytes = Ops::load(strip + kWidth * k);
      const Vec hi = Ops::highNibbles(bytes), lo = Ops::lowNibbles(bytes);
      const Vec within = Ops::equal(hi, lo);
      const Vec across = Ops::equal(lo, Ops::highNibbles(Ops::load(strip + kWidth * k + 1)));
      same[2 * k] = Ops::zipLow(within, across);
      same[2 * k + 1] = Ops::zipHigh(within, across);
      scanned.pixels[2 * k] = Ops::zipLow(hi, lo);
      scanned.pixels[2 * k + 1] = Ops::zipHigh(hi, lo);
      scanned.marked[2 * k] = Ops::markPairs(scanned.pixels[2 * k], same[2 * k]);
      scanned.marked[2 * k + 1] = Ops::markPairs(scanned.pixels[2 * k + 1], same[2 * k + 1]);
    }
    return Ops::bits(same);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storePixels(const Scanned& scanned,
                                                                      byte* out) {
    for (int k = 0; k < 2 * kLoads; ++k) Ops::put(out + kWidth * k, scanned.pixels[k]);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void storeMarked(const Scanned& scanned,
                                                                      byte* out) {
    for (int k = 0; k < 2 * kLoads; ++k) Ops::put(out + kWidth * k, scanned.marked[k]);
  }
};
}  // namespace
