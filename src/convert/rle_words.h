// The fast scan-line encoder's body, shared by its builds: each of
// rle_fast.cc (portable, SSE2) and rle_fast_avx2.cc (AVX2) includes it once,
// QUILTER_WORD_TARGET first defined as the instruction set its functions
// are built for. Everything here has internal linkage, so each build keeps
// its own copy. Include nowhere else.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "convert/rle_fast.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUILTER_SSE2 1
#endif
// GCC and Clang can build functions for AVX2 in one file and pick them at
// run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILTER_AVX2 1
#endif

#ifdef QUILTER_AVX2
// The AVX2 build, for hosts that have it.
long encodeRowsAvx2(const byte* in, int linesize, long rows, byte* out);
#endif

namespace {
constexpr long kWordBytes = 32;  // the unit a row is worked in
constexpr long kWordPixels = 2 * kWordBytes;
constexpr std::uint64_t kWordEnd = std::uint64_t{1} << (kWordPixels - 1);  // its last pixel's bit
constexpr byte kLowNibble = 0x0F;
constexpr byte kPairCode = kRunFlag | 2;

// The ways of working a word of 32 cel bytes (64 pixels), with the same
// interface:
//   pairs(word) returns the mask whose bit u is set when pixel u equals
//     pixel u + 1; pixel 64 is the high nibble of word[32], which must be
//     readable;
//   expand(word, marks, out) writes the 64 pixels to out[0..64), one a
//     byte, but kPairCode for each pixel whose bit is set in `marks`;
//   scan(word, marked) does both at once, marking the pixels pairs(word)
//     finds, and keeps them in `marked` for store(marked, out) to write;
//     storePixels(marked, out) writes the pixels unmarked, and
//     unmarkLast(marked) takes the mark off the last one;
//   kCountsZero says that the build's zero count of 0 is 64 without a
//     branch (x86's tzcnt).
struct Portable {
  static constexpr bool kCountsZero = false;
  QUILTER_WORD_TARGET static std::uint64_t pairs(const byte* word) {
    std::uint64_t mask = 0;
    for (long k = 0; k < kWordBytes; ++k) {
      mask |= std::uint64_t{(word[k] >> 4) == (word[k] & kLowNibble)} << (2 * k);
      mask |= std::uint64_t{(word[k] & kLowNibble) == (word[k + 1] >> 4)} << (2 * k + 1);
    }
    return mask;
  }
  QUILTER_WORD_TARGET static void expand(const byte* word, std::uint64_t marks, byte* out) {
    for (long k = 0; k < kWordBytes; ++k) {
      out[2 * k] = marks >> (2 * k) & 1 ? kPairCode : word[k] >> 4;
      out[2 * k + 1] = marks >> (2 * k + 1) & 1 ? kPairCode : word[k] & kLowNibble;
    }
  }
  struct Marked {
    byte px[kWordPixels];
    const byte* word;
  };
  QUILTER_WORD_TARGET static std::uint64_t scan(const byte* word, Marked& marked) {
    const std::uint64_t mask = pairs(word);
    expand(word, mask, marked.px);
    marked.word = word;
    return mask;
  }
  QUILTER_WORD_TARGET static void store(const Marked& marked, byte* out) {
    std::memcpy(out, marked.px, kWordPixels);
  }
  QUILTER_WORD_TARGET static void storePixels(const Marked& marked, byte* out) {
    expand(marked.word, 0, out);
  }
  QUILTER_WORD_TARGET static void unmarkLast(Marked& marked) {
    marked.px[kWordPixels - 1] = marked.word[kWordBytes - 1] & kLowNibble;
  }
};

#ifdef QUILTER_SSE2
// Sixteen bytes at a time.
struct Sse2 {
  static constexpr bool kCountsZero = false;
  QUILTER_WORD_TARGET [[gnu::always_inline]] static __m128i load(const byte* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static void put(byte* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static __m128i highNibbles(__m128i bytes) {
    return _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(kLowNibble));
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static __m128i lowNibbles(__m128i bytes) {
    return _mm_and_si128(bytes, _mm_set1_epi8(kLowNibble));
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static std::uint64_t movemask(__m128i v) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  }

  // Each byte's two pixels compared, and each low nibble against the next
  // byte's high one; interleaved, the two give the pixels' bits in order.
  QUILTER_WORD_TARGET [[gnu::always_inline]] static void compare(const byte* in, __m128i& hi,
                                                                 __m128i& lo, __m128i same[2]) {
    const __m128i bytes = load(in);
    hi = highNibbles(bytes);
    lo = lowNibbles(bytes);
    const __m128i within = _mm_cmpeq_epi8(hi, lo);
    const __m128i across = _mm_cmpeq_epi8(lo, highNibbles(load(in + 1)));
    same[0] = _mm_unpacklo_epi8(within, across);
    same[1] = _mm_unpackhi_epi8(within, across);
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static std::uint64_t pairs(const byte* word) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      __m128i hi, lo, same[2];
      compare(word + 16 * k, hi, lo, same);
      mask |= (movemask(same[0]) | movemask(same[1]) << 16) << (32 * k);
    }
    return mask;
  }
  // 0xFF in byte k where bit k of `bits` is set, for k < 16.
  QUILTER_WORD_TARGET [[gnu::always_inline]] static __m128i bytesOfBits(std::uint64_t bits) {
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(bits));
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_unpacklo_epi16(v, v);
    v = _mm_unpacklo_epi32(v, v);  // bits 0-7 in bytes 0-7, bits 8-15 in bytes 8-15
    const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
    return _mm_cmpeq_epi8(_mm_and_si128(v, select), select);
  }
  // Pixels are at most 15, so the larger of a pixel and its mark byte
  // (kPairCode or 0) is the mark where there is one.
  QUILTER_WORD_TARGET [[gnu::always_inline]] static __m128i mark(__m128i px, __m128i at) {
    return _mm_max_epu8(px, _mm_and_si128(at, _mm_set1_epi8(static_cast<char>(kPairCode))));
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static void expand(const byte* word,
                                                                std::uint64_t marks, byte* out) {
    for (int k = 0; k < 2; ++k) {
      const __m128i bytes = load(word + 16 * k);
      const __m128i hi = highNibbles(bytes), lo = lowNibbles(bytes);
      // The high nibble comes first, so interleaving high nibbles with low
      // ones gives the pixels in order.
      put(out + 32 * k, mark(_mm_unpacklo_epi8(hi, lo), bytesOfBits(marks >> (32 * k))));
      put(out + 32 * k + 16, mark(_mm_unpackhi_epi8(hi, lo), bytesOfBits(marks >> (32 * k + 16))));
    }
  }
  struct Marked {
    __m128i raw[4];
    __m128i px[4];
  };
  QUILTER_WORD_TARGET [[gnu::always_inline]] static std::uint64_t scan(const byte* word,
                                                                       Marked& marked) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      __m128i hi, lo, same[2];
      compare(word + 16 * k, hi, lo, same);
      marked.raw[2 * k] = _mm_unpacklo_epi8(hi, lo);
      marked.raw[2 * k + 1] = _mm_unpackhi_epi8(hi, lo);
      marked.px[2 * k] = mark(marked.raw[2 * k], same[0]);
      marked.px[2 * k + 1] = mark(marked.raw[2 * k + 1], same[1]);
      mask |= (movemask(same[0]) | movemask(same[1]) << 16) << (32 * k);
    }
    return mask;
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static void store(const Marked& marked, byte* out) {
    for (int k = 0; k < 4; ++k) put(out + 16 * k, marked.px[k]);
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static void storePixels(const Marked& marked,
                                                                     byte* out) {
    for (int k = 0; k < 4; ++k) put(out + 16 * k, marked.raw[k]);
  }
  QUILTER_WORD_TARGET [[gnu::always_inline]] static void unmarkLast(Marked& marked) {
    const __m128i last = _mm_slli_si128(_mm_cvtsi32_si128(0xFF), 15);
    marked.px[3] = _mm_or_si128(_mm_andnot_si128(last, marked.px[3]),
                                _mm_and_si128(last, marked.raw[3]));
  }
};
#endif

// Pixel i of a row.
QUILTER_WORD_TARGET byte pixelAt(const byte* row, long i) {
  return (row[i >> 1] >> (i & 1 ? 0 : 4)) & kLowNibble;
}

// Emits `count` full runs of 63. Long runs are rare outside flat
// pictures; out of line, the common path stays small.
QUILTER_WORD_TARGET [[gnu::noinline]] byte* emitFullRuns(byte* o, byte v, long count) {
  for (; count > 0; --count) {
    o[0] = kRunFlag | kMaxRun;
    o[1] = v;
    o += 2;
  }
  return o;
}

// How a run of n < 126 pixels is put out: the first `length` of four bytes
// made of `codes` with the run's value added at `spread` (a 1 in each byte
// that holds the value), in the host's byte order.
struct RunForm {
  std::uint32_t codes;
  std::uint32_t spread;
  long length;
};
constexpr long kShortRuns = 2 * kMaxRun;

constexpr std::uint32_t inByte(int k, std::uint32_t b) {
  return b << (8 * (std::endian::native == std::endian::little ? k : 3 - k));
}

constexpr std::array<RunForm, kShortRuns> makeRunForms() {
  std::array<RunForm, kShortRuns> forms{};  // n == 0: nothing
  for (long n = 1; n < kShortRuns; ++n) {
    RunForm& f = forms[static_cast<std::size_t>(n)];
    int k = 0;
    long rest = n;
    if (rest >= kMaxRun) {  // one full run first
      f.codes |= inByte(k++, kRunFlag | kMaxRun);
      f.spread |= inByte(k++, 1);
      rest -= kMaxRun;
    }
    if (rest >= 2) f.codes |= inByte(k++, static_cast<std::uint32_t>(kRunFlag | rest));
    if (rest >= 1) f.spread |= inByte(k++, 1);
    f.length = k;
  }
  return forms;
}
constexpr std::array<RunForm, kShortRuns> kRunForms = makeRunForms();

// Emits a run of n pixels of `v` as RLEblock does: full runs of 63, then
// the rest; nothing for n == 0. Writes 4 bytes from the position the rest
// starts at, fewer only where `limit` is nearer; kRoom promises that it is
// not.
template <bool kRoom = false>
QUILTER_WORD_TARGET [[gnu::always_inline]] inline byte* emitRun(byte* o, byte v, long n,
                                                                const byte* limit) {
  if (n >= kShortRuns) {
    const long count = (n - kMaxRun) / kMaxRun;  // leaves 63 to 125
    o = emitFullRuns(o, v, count);
    n -= count * kMaxRun;
  }
  const RunForm& form = kRunForms[static_cast<std::size_t>(n)];
  const std::uint32_t bytes = form.codes + v * form.spread;
  if (kRoom || limit - o >= 4) {
    std::memcpy(o, &bytes, 4);
  } else {
    std::memcpy(o, &bytes, static_cast<std::size_t>(form.length));
  }
  return o + form.length;
}

// Where the encoding of a row stands between words.
struct Cursor {
  byte* o;     // where the next byte goes
  long start;  // first pixel of the run under way; all before it are out
};

// When `mask` has a bit set, the run under way ends at the lowest one
// (pixel base + its index): emits it and starts the next run after it.
// Otherwise changes nothing but scratch bytes at c.o. Nothing branches on
// which, so words with no run end, one or two cost the same. `px` holds
// the word's pixels (a run's last pixel is never marked), and px[64] is
// readable. Up to 4 bytes after the end of a long run's full runs are
// written.
template <class Block>
QUILTER_WORD_TARGET [[gnu::always_inline]] inline void endRunAt(Cursor& c, const byte* px,
                                                                long base, std::uint64_t mask) {
  // Where a count of the zeros of 0 would branch, it is never asked for.
  const auto at =
      static_cast<unsigned>(std::countr_zero(Block::kCountsZero ? mask : mask | kWordEnd));
  const long n = (base + at + 1 - c.start) & -static_cast<long>(mask != 0);
  c.o = emitRun<true>(c.o, px[at], n, nullptr);
  c.start += n;
}

// endRunAt for each of the first `kRuns` run ends in `ends`, lowest first;
// fewer ends leave the rest with nothing to do.
template <class Block, int kRuns>
QUILTER_WORD_TARGET [[gnu::always_inline]] inline void endRunsAt(Cursor& c, const byte* px,
                                                                 long base, std::uint64_t ends) {
  for (int k = 0; k < kRuns; ++k) {
    endRunAt<Block>(c, px, base, ends);
    ends &= ends - 1;
  }
}

// Encodes the first `inRow` pixels of the word at pixel `base` of `row`,
// whose mask is `same`, `ends` marking each pixel that ends its run (the
// row's last pixel always does): the general case of a word, where runs of
// every length mix. px[0..64) holds the word's pixels with the pairs'
// first bytes marked, px[64..128) is readable.
//
// Up to each run of three or more, the output is those pixels one to one:
// a single pixel is its own byte and a pair is 0xC2 and the value. The
// longer runs are measured by the mask.
QUILTER_WORD_TARGET [[gnu::noinline]] Cursor encodeMixedWord(const byte* row, long base, long inRow,
                                                             std::uint64_t same, std::uint64_t ends,
                                                             const byte* px, Cursor c,
                                                             byte* limit) {
  // Where a run of three or more starts, or a run that goes on past the
  // word: the first such bit after a run's start is the next longer run's.
  const std::uint64_t longer = (same & same >> 1) | (same & kWordEnd);
  long u = 0;  // next pixel of the word to encode; it starts a run
  if (c.start < base) {
    // The run under way ends in the word: a word it fills never gets here.
    const long e = std::countr_zero(ends);
    c.o = emitRun(c.o, pixelAt(row, c.start), base + e + 1 - c.start, limit);
    u = e + 1;
  }
  while (u < inRow) {
    const long next = u + std::countr_zero(longer >> u);  // u + 64 when none
    const long k = (next < inRow ? next : inRow) - u;
    if (limit - c.o >= kWordPixels) {
      std::memcpy(c.o, px + u, kWordPixels);
    } else {
      std::memcpy(c.o, px + u, static_cast<std::size_t>(k));
    }
    c.o += k;
    u += k;
    if (u == inRow) break;
    const std::uint64_t rest = ends >> u << u;
    if (rest == 0) break;  // the word's last run goes on
    const long e = std::countr_zero(rest);
    c.o = emitRun(c.o, pixelAt(row, base + u), e + 1 - u, limit);
    u = e + 1;
  }
  c.start = base + u;
  return c;
}

// Encodes the first `inRow` pixels of the 64 at `word` as
// encodeMixedWord does, but first tries the common kinds of word: one
// where no run ends, one or two do (flat areas), one of single pixels and
// pairs only (busy areas), and one where three or four runs end.
// `roomy` says that 64 bytes can be written past c.o whatever `limit` is:
// a word with 64 pixels of the chunk after it always has the room, since
// no byte out is ever ahead of its pixel. `marked`, when given, holds the
// word's pixels with the pairs' first bytes marked. `px` is 128 bytes of
// scratch.
//
// `pairOut` says that the last byte out is the 0xC2 of a pair whose second
// pixel opens this word: right if that pixel ends its run, else taken back
// here, the run being longer. It is set again for the next word.
template <class Block>
QUILTER_WORD_TARGET [[gnu::always_inline]] inline Cursor encodeWord(
    const byte* row, const byte* word, long base, long inRow, std::uint64_t same, bool roomy,
    const typename Block::Marked* marked, Cursor c, bool& pairOut, byte* limit, byte* px) {
  if (pairOut && (same & 1)) {
    --c.o;
    --c.start;
  }
  pairOut = false;
  const std::uint64_t ends = ~same & (~std::uint64_t{0} >> (kWordPixels - inRow));  // runs' ends
  const std::uint64_t second = ends & (ends - 1);
  if (!marked) Block::expand(word, same, px);
  // No run end, one or two, the same way: in pictures of runs that end
  // anywhere, which of the three a word holds cannot be foreseen. Two runs
  // put out write at most 8 bytes past c.o (bar full runs of 63, which
  // stay within their pixels).
  if ((second & (second - 1)) == 0 && (roomy || limit - c.o >= 8)) {
    if (marked) Block::storePixels(*marked, px);
    endRunsAt<Block, 2>(c, px, base, ends);
    return c;
  }
  if (ends == 0) return c;  // the run goes on through the word
  const std::uint64_t longer = same & same >> 1;  // bit u: pixels u to u + 2 are equal
  if (marked && c.start == base && longer == 0) {
    // Single pixels and pairs only: one to one, and with no more bytes out
    // than pixels in, 64 bytes fit. A pair across the end is put out as one
    // for now.
    Block::store(*marked, c.o);
    c.o += kWordPixels;
    c.start += kWordPixels;
    pairOut = (same & kWordEnd) != 0;
    return c;
  }
  // Three or four run ends, as where short runs meet long ones, are put
  // out run by run too.
  const std::uint64_t third = second & (second - 1), fourth = third & (third - 1);
  if ((fourth & (fourth - 1)) == 0 && roomy) {
    if (marked) Block::storePixels(*marked, px);
    endRunsAt<Block, 4>(c, px, base, ends);
    return c;
  }
  if (marked) Block::store(*marked, px);
  if (marked && c.start == base) {
    // Here the word has a run of three or more: where the first starts,
    // and how long it is.
    const long s = std::countr_zero(longer);
    const std::uint64_t group = longer >> s;
    const long length = std::countr_zero(~group) + 2;
    if (group >> (length - 2) == 0 && s + length < kWordPixels && limit - c.o >= 2 * kWordPixels) {
      // One to one but for one run of three or more inside the word, as
      // often in busy pictures: the pixels before it, the run, the rest.
      std::memcpy(c.o, px, kWordPixels);
      byte* o = emitRun(c.o + s, pixelAt(row, base + s), length, limit);
      std::memcpy(o, px + s + length, kWordPixels);
      c.o = o + (kWordPixels - s - length);
      c.start += kWordPixels;
      pairOut = (same & kWordEnd) != 0;
      return c;
    }
  }
  return encodeMixedWord(row, base, inRow, same, ends, px, c, limit);
}

// Encodes one row at `o`, reading nothing at or past `inEnd` and writing
// nothing at or past `limit`. `px` is 128 bytes of scratch.
//
// The row is worked in fixed words of 64 pixels, so that the loads and the
// mask work of one word never wait on the runs found in the last, and the
// branches follow the kind of picture rather than each run.
template <class Block>
QUILTER_WORD_TARGET [[gnu::always_inline]] inline byte* encodeRowFast(const byte* row,
                                                                      long linesize,
                                                                      const byte* inEnd, byte* o,
                                                                      byte* limit, byte* px) {
  const long pixels = 2 * linesize;
  const long lastBase = (pixels - 1) / kWordPixels * kWordPixels;
  Cursor c = {o, 0};
  bool pairOut = false;
  // Every word but the row's last, whose mask's read one byte past it stays
  // in the row.
  for (long base = 0; base < lastBase; base += kWordPixels) {
    // Inside a run that has already filled a word or more, as in flat
    // areas, the words it fills too are passed over at once. Pictures of
    // shorter runs never ask whether a word is filled, which they could
    // not foresee; testing for it before the word's mask keeps that so.
    if (c.start + 2 * kWordPixels <= base) [[unlikely]] {
      while (base < lastBase && Block::pairs(row + (base >> 1)) == ~std::uint64_t{0})
        base += kWordPixels;
      if (base == lastBase) break;
    }
    const byte* word = row + (base >> 1);
    typename Block::Marked marked;
    const std::uint64_t same = Block::scan(word, marked);
    c = encodeWord<Block>(row, word, base, kWordPixels, same, true, &marked, c, pairOut, limit, px);
  }

  // The row's last word: nothing pairs across the row's end, and at the end
  // of the last row the mask's read past the word goes to a copy.
  const byte* word = row + lastBase / 2;
  if (pixels - lastBase == kWordPixels && inEnd - word > kWordBytes) {
    // A whole word with more after it, as in rows of 320 or 640 pixels, is
    // worked as the others are, but for the pair of its last pixel.
    typename Block::Marked marked;
    const std::uint64_t same = Block::scan(word, marked) & ~kWordEnd;
    Block::unmarkLast(marked);
    return encodeWord<Block>(row, word, lastBase, kWordPixels, same, false, &marked, c, pairOut,
                             limit, px)
        .o;
  }
  byte padded[kWordBytes + 1];
  if (inEnd - word <= kWordBytes) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, word, static_cast<std::size_t>(inEnd - word));
    word = padded;
  }
  const long inRow = pixels - lastBase;
  const std::uint64_t same = Block::pairs(word) & (~std::uint64_t{0} >> (kWordPixels - inRow + 1));
  return encodeWord<Block>(row, word, lastBase, inRow, same, false, nullptr, c, pairOut, limit, px)
      .o;
}

template <class Block>
QUILTER_WORD_TARGET [[gnu::always_inline]] inline long encodeRowsWith(const byte* in, int linesize,
                                                                      long rows, byte* out) {
  const byte* inEnd = in + rows * linesize;
  byte* limit = out + 2 * rows * linesize;
  byte px[2 * kWordPixels] = {};
  byte* o = out;
  for (long r = 0; r < rows; ++r)
    o = encodeRowFast<Block>(in + r * linesize, linesize, inEnd, o, limit, px);
  return o - out;
}

}  // namespace
