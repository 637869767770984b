// What the fast encoder's body (rle_strips.h) asks of an instruction-set
// back end, and the unit it works in. Included by the back ends and the
// body only, after QUILTER_STRIP_TARGET (see rle_strips.h).
//
// A row is worked in strips: 64 pixels, the 32 cel bytes that hold them. A
// back end is a struct of static functions over one strip at `strip`, which
// reads its 32 bytes and the next (pixel 64 is the high nibble of
// strip[32]):
//   sameMask(strip)      the `same` mask: bit u is set when pixel u equals
//                        pixel u + 1.
//   Scanned              the strip as scan leaves it, in registers where
//                        the back end has them: its pixels, one a byte, and
//                        its marked pixels, kPairCode where bit u of `same`
//                        is set. Work a path leaves unused is left undone.
//   scan(strip, scanned) sameMask(strip), and `scanned` filled for it.
//   storePixels(scanned, out)
//                        the pixels to out[0..64).
//   storeMarked(scanned, out)
//                        the marked pixels to out[0..64).
//   kBranchFreeCountrZero
//                        true where std::countr_zero(0), 64, costs no
//                        branch on this build's target (x86 tzcnt, ARM
//                        rbit and clz); the body then sets no stop bit.
// The StripBackend concept below checks that a back end has them all;
// sameMask<B> below is scan's mask alone, for every back end.
#pragma once

#include <concepts>
#include <cstdint>

#include "rle/rle.h"

#ifndef QUILTER_STRIP_TARGET
#error "define QUILTER_STRIP_TARGET (the target attribute of the build) before including this"
#endif

namespace {
constexpr long kStripBytes = 32;  // cel bytes a strip
constexpr long kStripPixels = 2 * kStripBytes;
constexpr std::uint64_t kStripLastBit = std::uint64_t{1} << (kStripPixels - 1);  // pixel 63's
constexpr byte kLowNibble = 0x0F;
constexpr byte kPairCode = kRunFlag | 2;
// A marked byte is the larger of a pixel and its mark (kPairCode or 0):
// the mark wherever there is one, since no pixel reaches it.
static_assert(kPairCode > kLowNibble);

template <class B>
concept StripBackend = requires(const byte* strip, byte* out, typename B::Scanned& scanned) {
  { B::scan(strip, scanned) } -> std::same_as<std::uint64_t>;
  { B::storePixels(scanned, out) } -> std::same_as<void>;
  { B::storeMarked(scanned, out) } -> std::same_as<void>;
  { B::kBranchFreeCountrZero } -> std::convertible_to<bool>;
};

// The `same` mask of the strip at `strip`: scan's, the bytes it makes left
// unused, so that the compiler drops the work that makes them.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline std::uint64_t sameMask(const byte* strip) {
  typename B::Scanned unused;
  return B::scan(strip, unused);
}
}  // namespace
