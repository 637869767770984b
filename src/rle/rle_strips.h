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
//   included; nothing pairs across a row's end, so the row's last strip
//   clears the bits from its last pixel on. `ends` is ~same within the row:
//   each set bit closes a run, and the row's last pixel always does.
// - A marked pixel byte is the pixel, or kPairCode (0xC2) where its `same`
//   bit is set. Where no run is longer than two, the marked bytes are the
//   output itself: a single pixel v is its own byte, and a pair v v is C2 v,
//   its first pixel marked and its last, which ends the run, not (u 4-5
//   above). Runs of three or more (u 0-2) are put out by length instead,
//   with the value of their last pixel. The strategies that put out runs
//   by length alone read the plain pixels (StripBytes::pixels), those that
//   copy stretches the marked ones (StripBytes::marked). At a row's end the
//   back end has marked the last pixel by what follows the row, so its
//   marked byte is set to the pixel itself (storeMarkedInRow).
// - The Cursor's `start` is the first pixel of the run under way: all
//   pixels before it are encoded at c.out, none from it on. It is a run's
//   first pixel (the one before differs) and at or before the strip being
//   worked; when it is before (a run under way), the pixels from it to the
//   strip's first pixel `base` are equal, pixel `base` included. A run of
//   70 at pixels 60-129: at strips 64 and 128 start is 60 and the output
//   holds pixels 0-59. (Checked, cursorHolds, at every strip.)
// - `pairOut`, the pair take-back: a strip of singles and pairs is stored
//   marked as it stands, so when its pixel 63 equals the next strip's pixel
//   0 the last byte out is the C2 of a pair taken to be pixels 63 and 64,
//   and start is set to 64, past the C2 and before the value. The next strip
//   decides (takeBackPair). Pixels 62-66 of 5 7 7 2 1 give ... 05 C2 |
//   07 02 01: pixel 64 ends its run (bit 0 of `same` clear), the pair is
//   kept, and the state is as after any strip, start == base with pixel
//   base - 1 equal to pixel base and c.out[-1] the C2; the next run end puts
//   out pixel 64's value, so C2 07 is the pair. Of 5 7 7 7 1 the run is
//   longer (bit 0 set), so the C2 is taken back (c.out and start one back,
//   to pixel 63) and the run of three put out as C3 07. (Checked,
//   cursorHolds.)
// - Room. Output never runs ahead of the pixels: every run of n pixels is at
//   most n bytes, so the row's pixels before `start` are out in at most
//   `start` bytes (cursorHolds, at every strip; rowEndHolds, the row's total).
//   Every store of a strip, whole vectors and 4-byte runs alike, starts where
//   a pixel of the row not yet out goes (or at the row's end), so at most that
//   pixel's index past the row's output start, and is at most 64 bytes long:
//   it ends within kEncodeOutSlack (64) bytes past the row's room of a byte a
//   pixel. Its scratch falls where later output goes, the next row's included,
//   or in the slack. Every read ends within kEncodeInPadding (32) bytes past
//   the row's last byte: the last strip starts inside the row and reads 33
//   bytes. A row of 4034 pixels (2017 cel bytes) ends in a strip of 2 pixels
//   at pixel 4032: it reads cel bytes 2016 to 2048, and each of its stores
//   ends by byte 4033 + 64 of the row's output.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "rle/rle_backend.h"
#include "rle/rle_fast.h"
#include "rle/rle_runs.h"

#ifndef QUILTER_STRIP_TARGET
#error "define QUILTER_STRIP_TARGET (the target attribute of the build) before including this"
#endif

namespace {
static_assert(kEncodeInPadding == kStripBytes && kEncodeOutSlack == kStripPixels);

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

// Where the encoding of a row stands between strips.
struct Cursor {
  byte* out;   // where the next byte goes
  long start;  // first pixel of the run under way; all before it are out
};

// Where the run under way starts once a strip's run ends `ends` are out:
// after the last of them, or at `start` when there is none.
constexpr long startAfter(long base, std::uint64_t ends, long start) {
  return ends == 0 ? start : base + kStripPixels - std::countl_zero(ends);
}

#ifdef QUILTER_CHECKS
// Pixel i of a row.
byte pixelAt(const byte* row, long i) { return (row[i >> 1] >> (i & 1 ? 0 : 4)) & kLowNibble; }
// Whether the cursor at the strip at `base` is as the invariants say, the
// row's output starting at `rowOut`: the room among them.
bool cursorHolds(const byte* row, const byte* rowOut, long base, Cursor c, bool pairOut) {
  if (c.start > base || c.out - rowOut > c.start) return false;
  if (c.start < base && pixelAt(row, base) != pixelAt(row, c.start)) return false;
  if (pairOut)
    return c.start == base && c.out[-1] == kPairCode &&
           pixelAt(row, c.start - 1) == pixelAt(row, c.start);
  return c.start == 0 || pixelAt(row, c.start - 1) != pixelAt(row, c.start);
}
// Whether a row of `pixels` pixels whose output started at `rowOut` is all
// out, in at most a byte a pixel.
bool rowEndHolds(const byte* rowOut, long pixels, Cursor c, bool pairOut) {
  return c.start == pixels && !pairOut && c.out - rowOut <= pixels;
}
// Where the cursor's output is settled: the pixel before which every run
// is out, and the byte after their output. A pair whose C2 is out and
// whose value is not (pairOut, or a pair takeBackPair kept) is not: its
// first pixel and its C2 belong to the strip that puts out the value.
// Pixel start - 1 equals pixel start nowhere else (cursorHolds).
struct Settled {
  long pixel;
  const byte* out;
};
Settled settled(const byte* row, long pixels, Cursor c) {
  const bool pending =
      c.start > 0 && c.start < pixels && pixelAt(row, c.start - 1) == pixelAt(row, c.start);
  return pending ? Settled{c.start - 1, c.out - 1} : Settled{c.start, c.out};
}
// Counts the strip for `strategy` and whether what it put out between the
// cursors `before` and `after`, in the row of `pixels` pixels at `row`, is
// the reference encoding of the pixels it settled; prints the row and both
// encodings when it is not.
bool strategyMatchesReference(StripStrategy strategy, const byte* row, long pixels, long base,
                              Cursor before, Cursor after) {
  ++stripsByStrategy[static_cast<int>(strategy)];
  const Settled from = settled(row, pixels, before), to = settled(row, pixels, after);
  return pixelsEncodeAsReference(kStripStrategyNames[static_cast<int>(strategy)], base, row,
                                 pixels / 2, from.pixel, to.pixel, from.out, to.out - from.out);
}
#endif

// What encodeStrip's strategies end with: in checks builds, the strip
// counted for `strategy` and its output compared with the reference
// encoder's for the same pixels, so that a fault shows in the strategy
// that made it. Returns `after`.
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline Cursor strategyDone(
    [[maybe_unused]] StripStrategy strategy, [[maybe_unused]] const byte* row,
    [[maybe_unused]] long pixels, [[maybe_unused]] long base, [[maybe_unused]] Cursor before,
    Cursor after) {
  QUILTER_CHECK(strategyMatchesReference(strategy, row, pixels, base, before, after));
  return after;
}

// A strip's bytes in memory, for the strategies that index them: its
// pixels, and its marked pixels. Each is 64 bytes and 64 more of scratch
// that reads past the strip may reach.
struct StripBytes {
  byte pixels[2 * kStripPixels];
  byte marked[2 * kStripPixels];
};

// Stores the strip's marked pixels, the first `inRow` of them in the row,
// to out[0..64). At a row's end the last pixel pairs with nothing: its
// byte is the pixel `last` itself, whatever the back end saw after it.
template <StripBackend B, bool kRowEnd>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void storeMarkedInRow(
    const typename B::Scanned& scanned, byte* out, long inRow, byte last) {
  B::storeMarked(scanned, out);
  if constexpr (kRowEnd) out[inRow - 1] = last;
}

// The strategies for a strip, tried in this order by encodeStrip: each
// requires what its test there establishes, and ensures the cursor for the
// next strip.
//   endFewRuns<B, 2>          at most two run ends (flat areas);
//   encodeSinglesAndPairs     no run longer than two (busy areas);
//   endFewRuns<B, 4>          three or four run ends, as where short runs
//                             meet long ones;
//   encodeOneLongRunInside    singles and pairs but for one run of three or
//                             more that starts and ends inside the strip;
//   encodeMixedStrip          the general case, any mix.
// Each is named in StripStrategy (rle_fast.h) for the checks that count
// it and compare its bytes with the reference encoder's (strategyDone).

// When `ends` has a bit set, the run under way ends at the lowest one
// (pixel base + its index): puts it out and starts the next run after it.
// Otherwise changes nothing but scratch bytes at c.out. Nothing branches on
// which, so strips with no run end, one or two cost the same.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void endLowestRun(Cursor& c, const byte* pixels,
                                                                     long base,
                                                                     std::uint64_t ends) {
  // Where a count of the zeros of 0 would branch, it is never asked for.
  const auto at = static_cast<unsigned>(
      std::countr_zero(B::kBranchFreeCountrZero ? ends : ends | kStripLastBit));
  const long n = (base + at + 1 - c.start) & maskIf(ends != 0);
  c.out = putRun(c.out, pixels[at], n);
  c.start += n;
}

// Requires: at most kRuns bits in `ends`, `pixels` the strip's. Ensures:
// every run that ends in the strip is out, start == startAfter(base, ends,
// start). Two and four are the two sizes worth their fixed cost: two
// covers flat strips without a branch on how many ends they hold, and
// four, tried after the singles, the strips where short runs meet long
// ones.
template <StripBackend B, int kRuns>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void endFewRuns(Cursor& c, const byte* pixels,
                                                                   long base, std::uint64_t ends) {
  QUILTER_CHECK(kRuns == 2 ? atMostTwoBits(ends) : atMostFourBits(ends));
  [[maybe_unused]] const long want = startAfter(base, ends, c.start);
  for (int k = 0; k < kRuns; ++k) {
    endLowestRun<B>(c, pixels, base, ends);
    ends = withoutLowestBit(ends);
  }
  QUILTER_CHECK(c.start == want);
}

// Requires: start == base, no run of three or more in the strip. Ensures:
// the strip's marked pixels are its output, one to one, start == base +
// inRow, and pairOut says whether the last byte is the C2 of a pair that
// the next strip may take back.
template <StripBackend B, bool kRowEnd>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void encodeSinglesAndPairs(
    Cursor& c, [[maybe_unused]] long base, long inRow, const typename B::Scanned& scanned,
    std::uint64_t same, byte last, bool& pairOut) {
  QUILTER_CHECK(c.start == base && (same & same >> 1) == 0);
  storeMarkedInRow<B, kRowEnd>(scanned, c.out, inRow, last);
  c.out += inRow;
  c.start += inRow;
  pairOut = (same & kStripLastBit) != 0;
  QUILTER_CHECK(!pairOut || c.out[-1] == kPairCode);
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

// Requires: start == base, `run` the strip's only run of three or more,
// ending before pixel inRow - 1, `marked` the strip's. Ensures: the pixels
// before the run one to one, the run by length (two bytes, as it is under
// 64), the rest one to one; start == base + inRow, and pairOut as
// encodeSinglesAndPairs sets it.
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void encodeOneLongRunInside(
    Cursor& c, [[maybe_unused]] long base, long inRow, const byte* marked, LongRun run,
    std::uint64_t same, bool& pairOut) {
  QUILTER_CHECK(c.start == base && run.alone && run.start + run.length < inRow);
  [[maybe_unused]] const byte* o0 = c.out;
  const long after = run.start + run.length;
  std::memcpy(c.out, marked, kStripPixels);
  byte* o = putRun(c.out + run.start, marked[after - 1], run.length);
  std::memcpy(o, marked + after, kStripPixels);
  c.out = o + (inRow - after);
  c.start += inRow;
  pairOut = (same & kStripLastBit) != 0;
  QUILTER_CHECK(c.out - o0 == inRow - run.length + 2 && (!pairOut || c.out[-1] == kPairCode));
}

// Requires: a run end in the strip; a run under way, if any, ends there;
// `marked` the strip's.
// Ensures: every run that ends in the strip is out, start ==
// startAfter(base, ends, start). Up to each run of three or more, the
// output is the pixels one to one; the longer runs are measured by the
// mask.
QUILTER_STRIP_TARGET [[gnu::noinline]] Cursor encodeMixedStrip(long base, long inRow,
                                                               std::uint64_t same,
                                                               std::uint64_t ends,
                                                               const byte* marked, Cursor c) {
  // The run under way, if any, is the one at pixel base (cursorHolds), so
  // it ends at the strip's first run end.
  QUILTER_CHECK(ends != 0 && c.start <= base);
  [[maybe_unused]] const long want = startAfter(base, ends, c.start);
  // Where a run of three or more starts, or a run that goes on past the
  // strip: the first such bit after a run's start is the next longer run's.
  const std::uint64_t longer = (same & same >> 1) | (same & kStripLastBit);
  long u = 0;  // next pixel of the strip to encode; it starts a run
  if (c.start < base) {
    const long e = std::countr_zero(ends);
    c.out = putRun(c.out, marked[e], base + e + 1 - c.start);
    u = e + 1;
  }
  while (u < inRow) {
    const long next = u + std::countr_zero(longer >> u);  // u + 64 when none
    const long k = (next < inRow ? next : inRow) - u;
    std::memcpy(c.out, marked + u, kStripPixels);
    c.out += k;
    u += k;
    if (u == inRow) break;
    const std::uint64_t rest = ends >> u << u;
    if (rest == 0) break;  // the strip's last run goes on
    const long e = std::countr_zero(rest);
    c.out = putRun(c.out, marked[e], e + 1 - u);
    u = e + 1;
  }
  c.start = base + u;
  QUILTER_CHECK(c.start == want);
  return c;
}

// Takes back the C2 of a pair put out at the last strip's end when the run
// goes on into this one (see pairOut at the top); clears pairOut.
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline void takeBackPair(Cursor& c, bool& pairOut,
                                                                     std::uint64_t same) {
  if (pairOut && (same & 1)) {
    --c.out;
    --c.start;
  }
  pairOut = false;
}

// Encodes the strip at pixel `base` of `row`, a row of `pixels` pixels, by
// the first strategy above that fits: its `inRow` pixels, all 64 but in the
// row's last strip, which kRowEnd says it is. `bytes` is scratch. `pairOut`
// comes from the last strip and is set for the next.
template <StripBackend B, bool kRowEnd>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline Cursor encodeStrip(const byte* row, long pixels,
                                                                      long base, Cursor c,
                                                                      bool& pairOut,
                                                                      StripBytes& bytes) {
  const long inRow = kRowEnd ? pixels - base : kStripPixels;
  typename B::Scanned scanned;
  std::uint64_t same = B::scan(row + (base >> 1), scanned);
  if constexpr (kRowEnd) same &= pairingBits(inRow);
  // Rows hold whole cel bytes, so the row's last pixel is a low nibble.
  const byte last = kRowEnd ? row[((base + inRow) >> 1) - 1] & kLowNibble : 0;
  takeBackPair(c, pairOut, same);
  const Cursor before = c;
  const std::uint64_t ends = ~same & lowBits(inRow);
  if (atMostTwoBits(ends)) {
    B::storePixels(scanned, bytes.pixels);
    endFewRuns<B, 2>(c, bytes.pixels, base, ends);
    return strategyDone(StripStrategy::kTwoRunEnds, row, pixels, base, before, c);
  }
  const std::uint64_t longer = same & same >> 1;  // bit u: pixels u to u + 2 are equal
  if (c.start == base && longer == 0) {
    encodeSinglesAndPairs<B, kRowEnd>(c, base, inRow, scanned, same, last, pairOut);
    return strategyDone(StripStrategy::kSinglesAndPairs, row, pixels, base, before, c);
  }
  if (atMostFourBits(ends)) {
    B::storePixels(scanned, bytes.pixels);
    endFewRuns<B, 4>(c, bytes.pixels, base, ends);
    return strategyDone(StripStrategy::kFourRunEnds, row, pixels, base, before, c);
  }
  storeMarkedInRow<B, kRowEnd>(scanned, bytes.marked, inRow, last);
  if (c.start == base) {
    const LongRun run = firstLongRun(longer);
    if (run.alone && run.start + run.length < inRow) {
      encodeOneLongRunInside(c, base, inRow, bytes.marked, run, same, pairOut);
      return strategyDone(StripStrategy::kOneLongRunInside, row, pixels, base, before, c);
    }
  }
  // Passed on as it comes back, not through `c`: kept in registers so.
  return strategyDone(StripStrategy::kMixedStrip, row, pixels, base, before,
                      encodeMixedStrip(base, inRow, same, ends, bytes.marked, c));
}

// Encodes the row of `linesize` bytes at `row` at `o` and returns the end
// of its output. `bytes` is scratch.
//
// The row is worked in fixed strips of 64 pixels, so that the loads and the
// mask work of one strip never wait on the runs found in the last, and the
// branches follow the kind of picture rather than each run.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline byte* encodeRowInStrips(const byte* row,
                                                                           long linesize, byte* o,
                                                                           StripBytes& bytes) {
  const long pixels = 2 * linesize;
  const long lastBase = (pixels - 1) / kStripPixels * kStripPixels;
  Cursor c = {o, 0};
  bool pairOut = false;
  for (long base = 0; base < lastBase; base += kStripPixels) {
    // Inside a run that has already filled a strip or more, as in flat
    // areas, the strips it fills too are passed over at once: pixel `base`
    // is the run's, so a strip of equal pixels that equal the next is all
    // the run's. Pictures of shorter runs never ask whether a strip is
    // filled, which they could not foresee; testing for it before the
    // strip's mask keeps that so.
    if (c.start + 2 * kStripPixels <= base) [[unlikely]] {
      while (base < lastBase && sameMask<B>(row + (base >> 1)) == ~std::uint64_t{0}) {
        base += kStripPixels;
#ifdef QUILTER_CHECKS
        ++stripsPassedOver;
#endif
      }
      if (base == lastBase) break;
    }
    QUILTER_CHECK(cursorHolds(row, o, base, c, pairOut));
    c = encodeStrip<B, false>(row, pixels, base, c, pairOut, bytes);
  }
  QUILTER_CHECK(cursorHolds(row, o, lastBase, c, pairOut));
  c = encodeStrip<B, true>(row, pixels, lastBase, c, pairOut, bytes);
  QUILTER_CHECK(rowEndHolds(o, pixels, c, pairOut));
  return c.out;
}

// Encodes `rows` rows of `linesize` bytes at `in` into `out`, with the
// contract of encodeRows (rle_fast.h). In checks builds each strategy's
// bytes (strategyDone) and each row's are compared with the reference
// encoder's, so that every such run is a differential test too.
template <StripBackend B>
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline long fastEncode(const byte* in, int linesize,
                                                                   long rows, byte* out) {
  const byte* end = in + rows * linesize;
  // Zeroed, so that the reads past a strip's 64 bytes (endLowestRun's byte 64
  // when no run ends, the second copy of encodeOneLongRunInside) find
  // defined bytes; what they give only ever lands in scratch.
  StripBytes bytes = {};
  byte* o = out;
  // The row pointer is the loop's only count: a row number beside it was
  // kept in memory, two more instructions a row (callgrind, width 64).
  for (const byte* row = in; row != end; row += linesize) {
    [[maybe_unused]] const byte* rowOut = o;
    o = encodeRowInStrips<B>(row, linesize, o, bytes);
    QUILTER_CHECK(encodesAsReference(row, linesize, rowOut, o - rowOut));
  }
  return o - out;
}
}  // namespace
