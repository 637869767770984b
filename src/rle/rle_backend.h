// What the fast encoder's body (rle_strips.h) asks of an instruction-set
// back end, and the unit it works in. Included by the back ends and the
// body only, after QUILTER_STRIP_TARGET (see rle_strips.h).
//
// A row is worked in strips: 64 pixels, the 32 cel bytes that hold them. A
// back end is a struct of static functions over one strip at `strip`:
//   pairs(strip)         the `same` mask: bit u is set when pixel u equals
//                        pixel u + 1. Pixel 64 is the high nibble of
//                        strip[32], which must be readable.
//   expand(strip, marks, out)
//                        writes the 64 pixels to out[0..64), one a byte,
//                        but kPairCode for each pixel whose bit is set in
//                        `marks`.
//   Marked               the strip as scan leaves it: its pixels, raw and
//                        marked (kPairCode where `same` has the bit), in
//                        registers where the back end has them.
//   scan(strip, marked)  pairs(strip), and `marked` filled for it.
//   store(marked, out)   the marked pixels to out[0..64).
//   storePixels(marked, out)
//                        the raw pixels to out[0..64).
//   unmarkLast(marked)   takes the mark off pixel 63 (a row's last pixel
//                        pairs with nothing).
//   kBranchFreeCountrZero
//                        true where std::countr_zero(0), 64, costs no
//                        branch on this build's target (x86 tzcnt, ARM
//                        rbit and clz); the body then sets no stop bit.
// The StripBackend concept below checks that a back end has them all.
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
concept StripBackend = requires(const byte* strip, std::uint64_t marks, byte* out,
                                typename B::Marked& marked) {
  { B::pairs(strip) } -> std::same_as<std::uint64_t>;
  { B::expand(strip, marks, out) } -> std::same_as<void>;
  { B::scan(strip, marked) } -> std::same_as<std::uint64_t>;
  { B::store(marked, out) } -> std::same_as<void>;
  { B::storePixels(marked, out) } -> std::same_as<void>;
  { B::unmarkLast(marked) } -> std::same_as<void>;
  { B::kBranchFreeCountrZero } -> std::convertible_to<bool>;
};
}  // namespace
