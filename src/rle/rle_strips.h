// The fast encoder's body, shared by its builds: each back-end file
// (rle_fast_<name>.cc) defines QUILTER_STRIP_TARGET as the target attribute
// its functions are built for (empty for the host's own instruction set),
// includes its back end (rle_backend.h) and then this, once. Everything
// here has internal linkage, so each build keeps its own copy.
//
// What makes it right. A row is worked in strips of 64 pixels (rle_backend.h);
// examples show 8 pixels of a strip, u its index, and the next pixel.
//
//   u          0  1  2  3  4  5  6  7 | 8
//   pixel      3  3  3  5  7  7  2  9 | 9
//   same       1  1  0  0  1  0  0  1     bit u: pixel u equals pixel u + 1
//   ends       0  0  1  1  0  1  1  0     bit u: pixel u is the last of its run
//   marked    C2 C2 03 05 C2 07 02 C2
//
// - `same` compares each pixel with the next, the next strip's first pixel
//   included; nothing pairs across a row's end, so the row's last pixel's
//   bit is clear. `ends` is ~same within the row: each set bit closes a
//   run, and the row's last pixel always does. (Checked, sameMaskHolds.)
// - A marked pixel byte is the pixel, or kPairCode (0xC2) where its `same`
//   bit is set. The back ends make it as the larger of the pixel and
//   (same ? 0xC2 : 0): pixels are at most 15, so max(v, 0) is v and
//   max(v, 0xC2) is 0xC2. Where no run is longer than two, the marked bytes
//   are the output itself: a single pixel v is its own byte, and a pair v v
//   is C2 v, its first pixel marked and its last, which ends the run, not
//   (u 4-5 above). Runs of three or more (u 0-2) are put out by length
//   instead. (Checked, markedPixelsHold.)
// - The Cursor's `start` is the first pixel of the run under way: all
//   pixels before it are encoded at c.o, none from it on. It is a run's
//   first pixel (the one before differs) and at or before the strip being
//   worked; the pixels from it to the strip are equal. A run of 70 at
//   pixels 60-129: at strips 64 and 128 start is 60 and the output holds
//   pixels 0-59. (Checked, cursorHolds, at every strip.)
// - `pairOut`, the pair take-back: a strip of singles and pairs is stored
//   marked as it stands, so when its pixel 63 equals the next strip's pixel
//   0 the last byte out is the C2 of a pair taken to be pixels 63 and 64,
//   and start is set to 64, past the C2 and before the value. The next strip
//   decides: pixels 62-66 of 5 7 7 2 1 give ... 05 C2 | 07 02 01, and pixel
//   64 ending its run puts out its value, so C2 07 is the pair; of
//   5 7 7 7 1 the run is longer, so the C2 is taken back (c.o and start one
//   back, to pixel 63) and the run of three put out as C3 07.
//   (Checked, cursorHolds: while pairOut, c.o[-1] is C2 and the pixels
//   before and at start are equal.)
// - Output never runs ahead of the pixels read: every run of n pixels is at
//   most n bytes (one for a single, two for longer runs, two per full run
//   of 63), so once a row's pixels before `start` are out, at most `start`
//   bytes are out for the row (with pairOut too: the C2 stands for pixel
//   start - 1). Each row has room for a byte a pixel (2 * linesize) in the
//   output, and takes no more. So at a strip that is not its row's last,
//   at least 65 of the row's pixels (the strip and one more) are not out,
//   and 64 bytes can be written at c.o whatever is there (`roomy`): a row of
//   128 pixels at `out` has start <= 64 at strip 64, so c.o <= out + 64, and
//   64 bytes from there end by out + 128, its own room. The scratch bytes of
//   whole-strip stores and 4-byte run stores fall where output goes later,
//   never past the end. (Checked, cursorHolds at every strip, encodeStrip
//   for the room, rowEndHolds for each row's total.)
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "rle/rle_backend.h"
#include "check.h"
#include "rle/rle_runs.h"

#ifndef QUILTER_STRIP_TARGET
#error "define QUILTER_STRIP_TARGET (the target attribute of the build) before including this"
#endif

namespace {
// x without its lowest set bit.
constexpr std::uint64_t withoutLowestBit(std::uint64_t x) { return x & (x - 1); }
// Whether x has at most one bit set.
constexpr bool atMostOneBit(std::uint64_t x) { return withoutLowestBit(x) == 0; }
// Whether x has at most two bits set.
constexpr bool atMostTwoBits(std::uint64_t x) { return atMostOneBit(withoutLowestBit(x)); }
// Whether x has at most four bits set.
constexpr bool atMostFourBits(std::uint64_t x) {
  return atMostTwoBits(withoutLowestBit(withoutLowestBit(x)));
}
// The low n bits set, for 1 <= n <= 64.
constexpr std::uint64_t lowBits(long n) { return ~std::uint64_t{0} >> (kStripPixels - n); }
// The bits of a row's last strip of n pixels that can be set in `same`: the
// low n - 1, the last pixel pairing with none; for 2 <= n <= 64.
constexpr std::uint64_t pairingBits(long n) { return ~std::uint64_t{0} >> (kStripPixels + 1 - n); }
// All bits set when `condition` holds, else none.
constexpr long maskIf(bool condition) { return -static_cast<long>(condition); }

static_assert(withoutLowestBit(0b10110) == 0b10100);
static_assert(atMostTwoBits(0b1001) && !atMostTwoBits(0b1011) && atMostFourBits(0b1111));
static_assert(lowBits(1) == 1 && lowBits(kStripPixels) == ~std::uint64_t{0});
static_assert(pairingBits(2) == 1 && pairingBits(kStripPixels) == lowBits(kStripPixels - 1));

// Pixel i of a row.
QUILTER_STRIP_TARGET byte pixelAt(const byte* row, long i) {
  return (row[i >> 1] >> (i & 1 ? 0 : 4)) & kLowNibble;
}

// Where the encoding of a row stands between strips.
struct Cursor {
  byte* o;     // where the next byte goes
  long start;  // first pixel of the run under way; all before it are out
};

#ifdef QUILTER_CHECKS
// Whether `same` is the mask of the strip at pixel `base` of `row`, its
// first `inRow` pixels in the row and `lastInRow` saying the row ends there.
bool sameMaskHolds(const byte* row, long base, long inRow, bool lastInRow, std::uint64_t same) {
  for (long u = 0; u < kStripPixels; ++u) {
    const bool next = u + 1 < inRow || (u + 1 == inRow && !lastInRow);
    const bool want = next && pixelAt(row, base + u) == pixelAt(row, base + u + 1);
    if ((same >> u & 1) != want) return false;
  }
  return true;
}
// Whether px[0..inRow) holds the pixels of the strip at `base`, marked by
// `marks`.
bool markedPixelsHold(const byte* px, const byte* row, long base, long inRow,
                      std::uint64_t marks) {
  for (long u = 0; u < inRow; ++u)
    if (px[u] != (marks >> u & 1 ? kPairCode : pixelAt(row, base + u))) return false;
  return true;
}
// Whether the cursor at the strip at `base` is as the invariants say, the
// row's output starting at `rowOut`.
bool cursorHolds(const byte* row, const byte* rowOut, long base, Cursor c, bool pairOut) {
  if (c.start > base || c.o - rowOut > c.start) return false;
  if (c.start < base && pixelAt(row, base - 1) != pixelAt(row, c.start)) return false;
  if (pairOut)
    return c.start == base && c.o[-1] == kPairCode &&
           pixelAt(row, c.start - 1) == pixelAt(row, c.start);
  return c.start == 0 || pixelAt(row, c.start - 1) != pixelAt(row, c.start);
}
// Whether a row of `pixels` pixels whose output started at `rowOut` is all
// out, in at most a byte a pixel.
bool rowEndHolds(const byte* rowOut, long pixels, Cursor c, bool pairOut) {
  return c.start == pixels && !pairOut && c.o - rowOut <= pixels;
}
#endif

// When `ends` has a bit set, the run under way ends at the lowest one
// (pixel base + its index): emits it and starts the next run after it.
// Otherwise changes nothing but scratch bytes at c.o. Nothing branches on
// which, so strips with no run end, one or two cost the same. `px` holds
// the strip's pixels (a run's last pixel is never marked), and px[64] is
// readable. Up to 4 bytes after the end of a long run's full runs are
// written.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void endRunAt(Cursor& c, const byte* px,
                                                                 long base, std::uint64_t ends) {
  // Where a count of the zeros of 0 would branch, it is never asked for.
  const auto at = static_cast<unsigned>(
      std::countr_zero(B::kBranchFreeCountrZero ? ends : ends | kStripLastBit));
  const long n = (base + at + 1 - c.start) & maskIf(ends != 0);
  c.o = emitRun<true>(c.o, px[at], n, nullptr);
  c.start += n;
}

// endRunAt for each of the first `kRuns` run ends in `ends`, lowest first;
// fewer ends leave the rest with nothing to do.
template <StripBackend B, int kRuns>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void endRunsAt(Cursor& c, const byte* px,
                                                                  long base, std::uint64_t ends) {
  for (int k = 0; k < kRuns; ++k) {
    endRunAt<B>(c, px, base, ends);
    ends = withoutLowestBit(ends);
  }
}

// The strategies for a strip, tried in this order by encodeStrip:
//   encodeNoneOneOrTwoEnds   no run ends in it, one or two (flat areas);
//   encodeSinglesAndPairs    no run longer than two (busy areas);
//   encodeThreeOrFourEnds    three or four runs end, as where short runs
//                            meet long ones;
//   encodeOneLongRunInside   singles and pairs but for one run of three or
//                            more that starts and ends inside the strip;
//   encodeMixedStrip         the general case, any mix.

// No run end, one or two, the same way: in pictures of runs that end
// anywhere, which of the three a strip holds cannot be foreseen. `px` holds
// the strip's pixels. Two runs put out write at most 8 bytes past c.o (bar
// full runs of 63, which stay within their pixels).
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void encodeNoneOneOrTwoEnds(
    Cursor& c, const byte* px, long base, std::uint64_t ends) {
  endRunsAt<B, 2>(c, px, base, ends);
}

// Singles and pairs only, the strip's first pixel starting a run: its
// marked pixels are its output, one to one, and with no more bytes out than
// pixels in, 64 bytes fit. A pair across the end is put out as one for now
// (pairOut).
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void encodeSinglesAndPairs(
    Cursor& c, const typename B::Marked& marked, std::uint64_t same, bool& pairOut) {
  B::store(marked, c.o);
  c.o += kStripPixels;
  c.start += kStripPixels;
  pairOut = (same & kStripLastBit) != 0;
}

// Three or four run ends, run by run as encodeNoneOneOrTwoEnds does; four
// runs put out write at most 16 bytes past c.o.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void encodeThreeOrFourEnds(
    Cursor& c, const byte* px, long base, std::uint64_t ends) {
  endRunsAt<B, 4>(c, px, base, ends);
}

// The first run of three or more in a strip, from `longer` (bit u: pixels
// u to u + 2 are equal, some bit set): where it starts and how long it is,
// and whether it is the only one.
struct LongRun {
  long start;
  long length;
  bool alone;
};
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline LongRun firstLongRun(std::uint64_t longer) {
  const long s = std::countr_zero(longer);
  const std::uint64_t group = longer >> s;
  const long length = std::countr_zero(~group) + 2;
  return {s, length, group >> (length - 2) == 0};
}

// One to one but for the one run of three or more `run`, inside the strip
// (it ends before pixel 63), its first pixel starting a run: the pixels
// before it, the run, the rest. `px` holds the marked pixels; 128 bytes fit
// at c.o.
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void encodeOneLongRunInside(
    Cursor& c, const byte* row, long base, const byte* px, LongRun run, std::uint64_t same,
    bool& pairOut, const byte* limit) {
  std::memcpy(c.o, px, kStripPixels);
  byte* o = emitRun(c.o + run.start, pixelAt(row, base + run.start), run.length, limit);
  std::memcpy(o, px + run.start + run.length, kStripPixels);
  c.o = o + (kStripPixels - run.start - run.length);
  c.start += kStripPixels;
  pairOut = (same & kStripLastBit) != 0;
}

// Encodes the first `inRow` pixels of the strip at pixel `base` of `row`,
// whose masks are `same` and `ends`: the general case of a strip, where
// runs of every length mix. px[0..64) holds the strip's marked pixels,
// px[64..128) is readable.
//
// Up to each run of three or more, the output is those pixels one to one.
// The longer runs are measured by the mask.
QUILTER_STRIP_TARGET [[gnu::noinline]] Cursor encodeMixedStrip(const byte* row, long base,
                                                               long inRow, std::uint64_t same,
                                                               std::uint64_t ends, const byte* px,
                                                               Cursor c, byte* limit) {
  // Where a run of three or more starts, or a run that goes on past the
  // strip: the first such bit after a run's start is the next longer run's.
  const std::uint64_t longer = (same & same >> 1) | (same & kStripLastBit);
  long u = 0;  // next pixel of the strip to encode; it starts a run
  if (c.start < base) {
    // The run under way ends in the strip: a strip it fills never gets here.
    const long e = std::countr_zero(ends);
    c.o = emitRun(c.o, pixelAt(row, c.start), base + e + 1 - c.start, limit);
    u = e + 1;
  }
  while (u < inRow) {
    const long next = u + std::countr_zero(longer >> u);  // u + 64 when none
    const long k = (next < inRow ? next : inRow) - u;
    if (limit - c.o >= kStripPixels) {
      std::memcpy(c.o, px + u, kStripPixels);
    } else {
      std::memcpy(c.o, px + u, static_cast<std::size_t>(k));
    }
    c.o += k;
    u += k;
    if (u == inRow) break;
    const std::uint64_t rest = ends >> u << u;
    if (rest == 0) break;  // the strip's last run goes on
    const long e = std::countr_zero(rest);
    c.o = emitRun(c.o, pixelAt(row, base + u), e + 1 - u, limit);
    u = e + 1;
  }
  c.start = base + u;
  return c;
}

// Takes back the C2 of a pair put out at the last strip's end when the run
// goes on into this one (see pairOut at the top); clears pairOut.
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void takeBackPair(Cursor& c, bool& pairOut,
                                                                     std::uint64_t same) {
  if (pairOut && (same & 1)) {
    --c.o;
    --c.start;
  }
  pairOut = false;
}

// Encodes the first `inRow` pixels of the strip at `strip`, pixel `base` of
// `row`, whose mask is `same`, by the first strategy above that fits.
// `roomy` says that 64 bytes can be written past c.o whatever `limit` is,
// which holds for all strips but a row's last. `marked`, when given, holds
// the strip as the back end scanned it. `px` is 128 bytes of scratch.
// `pairOut` comes from the last strip and is set for the next.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline Cursor encodeStrip(
    const byte* row, const byte* strip, long base, long inRow, std::uint64_t same, bool roomy,
    const typename B::Marked* marked, Cursor c, bool& pairOut, byte* limit, byte* px) {
  QUILTER_CHECK(sameMaskHolds(row, base, inRow, !roomy, same));
  QUILTER_CHECK(!roomy || limit - c.o > kStripPixels);
  takeBackPair(c, pairOut, same);
  const std::uint64_t ends = ~same & lowBits(inRow);
  if (!marked) B::expand(strip, same, px);
  if (atMostTwoBits(ends) && (roomy || limit - c.o >= 8)) {
    if (marked) B::storePixels(*marked, px);
    QUILTER_CHECK(markedPixelsHold(px, row, base, inRow, marked ? 0 : same));
    encodeNoneOneOrTwoEnds<B>(c, px, base, ends);
    return c;
  }
  // Only a row's last strip can fail the test above, and its last pixel
  // ends a run.
  QUILTER_CHECK(ends != 0);
  const std::uint64_t longer = same & same >> 1;  // bit u: pixels u to u + 2 are equal
  if (marked && c.start == base && longer == 0) {
    encodeSinglesAndPairs<B>(c, *marked, same, pairOut);
    QUILTER_CHECK(markedPixelsHold(c.o - kStripPixels, row, base, inRow, same));
    return c;
  }
  if (atMostFourBits(ends) && roomy) {
    if (marked) B::storePixels(*marked, px);
    QUILTER_CHECK(markedPixelsHold(px, row, base, inRow, marked ? 0 : same));
    encodeThreeOrFourEnds<B>(c, px, base, ends);
    return c;
  }
  if (marked) B::store(*marked, px);
  QUILTER_CHECK(markedPixelsHold(px, row, base, inRow, same));
  if (marked && c.start == base) {
    const LongRun run = firstLongRun(longer);
    if (run.alone && run.start + run.length < kStripPixels && limit - c.o >= 2 * kStripPixels) {
      encodeOneLongRunInside(c, row, base, px, run, same, pairOut, limit);
      return c;
    }
  }
  return encodeMixedStrip(row, base, inRow, same, ends, px, c, limit);
}

// Where the row that began at `rowOut` ends, `c` being the cursor after its
// last strip. `pairOut` is read only once `c` is made.
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline byte* rowEnd(
    Cursor c, [[maybe_unused]] const byte* rowOut, [[maybe_unused]] long pixels,
    [[maybe_unused]] const bool& pairOut) {
  QUILTER_CHECK(rowEndHolds(rowOut, pixels, c, pairOut));
  return c.o;
}

// Encodes one row at `o`, reading nothing at or past `inEnd` and writing
// nothing at or past `limit`. `px` is 128 bytes of scratch.
//
// The row is worked in fixed strips of 64 pixels, so that the loads and the
// mask work of one strip never wait on the runs found in the last, and the
// branches follow the kind of picture rather than each run.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline byte* encodeRowFast(const byte* row,
                                                                       long linesize,
                                                                       const byte* inEnd, byte* o,
                                                                       byte* limit, byte* px) {
  const long pixels = 2 * linesize;
  const long lastBase = (pixels - 1) / kStripPixels * kStripPixels;
  Cursor c = {o, 0};
  bool pairOut = false;
  // Every strip but the row's last, whose mask's read one byte past it
  // stays in the row.
  for (long base = 0; base < lastBase; base += kStripPixels) {
    // Inside a run that has already filled a strip or more, as in flat
    // areas, the strips it fills too are passed over at once. Pictures of
    // shorter runs never ask whether a strip is filled, which they could
    // not foresee; testing for it before the strip's mask keeps that so.
    if (c.start + 2 * kStripPixels <= base) [[unlikely]] {
      while (base < lastBase && B::pairs(row + (base >> 1)) == ~std::uint64_t{0})
        base += kStripPixels;
      if (base == lastBase) break;
    }
    QUILTER_CHECK(cursorHolds(row, o, base, c, pairOut));
    const byte* strip = row + (base >> 1);
    typename B::Marked marked;
    const std::uint64_t same = B::scan(strip, marked);
    c = encodeStrip<B>(row, strip, base, kStripPixels, same, true, &marked, c, pairOut, limit, px);
  }
  QUILTER_CHECK(cursorHolds(row, o, lastBase, c, pairOut));

  // The row's last strip: nothing pairs across the row's end, and at the end
  // of the last row the mask's read past the strip goes to a copy.
  const byte* strip = row + lastBase / 2;
  if (pixels - lastBase == kStripPixels && inEnd - strip > kStripBytes) {
    // A whole strip with more after it, as in rows of 320 or 640 pixels, is
    // worked as the others are, but for the pair of its last pixel.
    typename B::Marked marked;
    const std::uint64_t same = B::scan(strip, marked) & ~kStripLastBit;
    B::unmarkLast(marked);
    return rowEnd(encodeStrip<B>(row, strip, lastBase, kStripPixels, same, false, &marked, c,
                                 pairOut, limit, px),
                  o, pixels, pairOut);
  }
  byte padded[kStripBytes + 1];
  if (inEnd - strip <= kStripBytes) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, strip, static_cast<std::size_t>(inEnd - strip));
    strip = padded;
  }
  // Rows hold whole cel bytes: 2 to 64 pixels, an even count, are left.
  const long inRow = pixels - lastBase;
  QUILTER_CHECK(inRow >= 2 && inRow % 2 == 0);
  const std::uint64_t same = B::pairs(strip) & pairingBits(inRow);
  return rowEnd(encodeStrip<B>(row, strip, lastBase, inRow, same, false, nullptr, c, pairOut, limit,
                               px),
                o, pixels, pairOut);
}

// Encodes `rows` rows of `linesize` bytes at `in` into `out`, with the
// contract of encodeRows (rle_fast.h).
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline long encodeRowsWith(const byte* in,
                                                                       int linesize, long rows,
                                                                       byte* out) {
  const byte* inEnd = in + rows * linesize;
  byte* limit = out + 2 * rows * linesize;
  byte px[2 * kStripPixels] = {};
  byte* o = out;
  // The row pointer is the loop's only count: a row number beside it was
  // kept in memory, two more instructions a row (callgrind, width 64).
  for (const byte* row = in; row != inEnd; row += linesize)
    o = encodeRowFast<B>(row, linesize, inEnd, o, limit, px);
  return o - out;
}
}  // namespace
