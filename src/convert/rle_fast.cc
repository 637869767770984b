#include "convert/rle_fast.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUILTER_SSE2 1
#endif

namespace {
constexpr long kBlockBytes = 16;
constexpr long kBlockPixels = 2 * kBlockBytes;
constexpr long kWordBytes = 2 * kBlockBytes;  // two blocks make the unit a row is worked in
constexpr long kWordPixels = 2 * kWordBytes;
constexpr std::uint64_t kWordEnd = std::uint64_t{1} << (kWordPixels - 1);  // its last pixel's bit
constexpr byte kLowNibble = 0x0F;
constexpr byte kPairCode = kRunFlag | 2;

// The two ways of working a block of 16 cel bytes (32 pixels), with the
// same interface:
//   pairs(in) returns the mask whose bit u is set when pixel u equals pixel
//     u + 1; pixel 32 is the high nibble of in[16], which must be readable;
//   expand(in, marks, out) writes the 32 pixels to out[0..32), one a byte,
//     but kPairCode for each pixel whose bit is set in `marks`;
//   scan(in, marked) does both at once, marking the pixels pairs(in)
//     finds, and keeps them in `marked` for store(marked, out) to write.
struct Portable {
  static std::uint32_t pairs(const byte* in) {
    std::uint32_t mask = 0;
    for (long k = 0; k < kBlockBytes; ++k) {
      mask |= std::uint32_t{(in[k] >> 4) == (in[k] & kLowNibble)} << (2 * k);
      mask |= std::uint32_t{(in[k] & kLowNibble) == (in[k + 1] >> 4)} << (2 * k + 1);
    }
    return mask;
  }
  static void expand(const byte* in, std::uint32_t marks, byte* out) {
    for (long k = 0; k < kBlockBytes; ++k) {
      out[2 * k] = marks >> (2 * k) & 1 ? kPairCode : in[k] >> 4;
      out[2 * k + 1] = marks >> (2 * k + 1) & 1 ? kPairCode : in[k] & kLowNibble;
    }
  }
  struct Marked {
    byte px[kBlockPixels];
  };
  static std::uint32_t scan(const byte* in, Marked& marked) {
    const std::uint32_t mask = pairs(in);
    expand(in, mask, marked.px);
    return mask;
  }
  static void store(const Marked& marked, byte* out) { std::memcpy(out, marked.px, kBlockPixels); }
};

#ifdef QUILTER_SSE2
struct Sse2 {
  [[gnu::always_inline]] static __m128i load(const byte* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  [[gnu::always_inline]] static void store(byte* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  [[gnu::always_inline]] static __m128i highNibbles(__m128i bytes) {
    return _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(kLowNibble));
  }
  [[gnu::always_inline]] static __m128i lowNibbles(__m128i bytes) {
    return _mm_and_si128(bytes, _mm_set1_epi8(kLowNibble));
  }

  [[gnu::always_inline]] static std::uint32_t pairs(const byte* in) {
    const __m128i bytes = load(in);
    const __m128i lo = lowNibbles(bytes);
    // Each byte's two pixels, and each low nibble against the next byte's
    // high one; interleaved, they give the pixels' bits in order.
    const __m128i within = _mm_cmpeq_epi8(highNibbles(bytes), lo);
    const __m128i across = _mm_cmpeq_epi8(lo, highNibbles(load(in + 1)));
    const auto m0 =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(within, across)));
    const auto m1 =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(within, across)));
    return m0 | m1 << 16;
  }
  // 0xFF in byte k where bit k of `bits` is set, for k < 16.
  [[gnu::always_inline]] static __m128i bytesOfBits(std::uint32_t bits) {
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(bits));
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_unpacklo_epi16(v, v);
    v = _mm_unpacklo_epi32(v, v);  // bits 0-7 in bytes 0-7, bits 8-15 in bytes 8-15
    const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
    return _mm_cmpeq_epi8(_mm_and_si128(v, select), select);
  }
  [[gnu::always_inline]] static void expand(const byte* in, std::uint32_t marks, byte* out) {
    const __m128i bytes = load(in);
    const __m128i hi = highNibbles(bytes), lo = lowNibbles(bytes);
    // The high nibble comes first, so interleaving high nibbles with low
    // ones gives the pixels in order.
    const __m128i px[2] = {_mm_unpacklo_epi8(hi, lo), _mm_unpackhi_epi8(hi, lo)};
    const __m128i code = _mm_set1_epi8(static_cast<char>(kPairCode));
    for (int half = 0; half < 2; ++half) {
      const __m128i at = bytesOfBits(marks >> (16 * half));
      store(out + 16 * half, _mm_or_si128(_mm_andnot_si128(at, px[half]), _mm_and_si128(at, code)));
    }
  }
  struct Marked {
    __m128i half[2];
  };
  [[gnu::always_inline]] static std::uint32_t scan(const byte* in, Marked& marked) {
    const __m128i bytes = load(in);
    const __m128i hi = highNibbles(bytes), lo = lowNibbles(bytes);
    const __m128i within = _mm_cmpeq_epi8(hi, lo);
    const __m128i across = _mm_cmpeq_epi8(lo, highNibbles(load(in + 1)));
    const __m128i same[2] = {_mm_unpacklo_epi8(within, across), _mm_unpackhi_epi8(within, across)};
    const __m128i px[2] = {_mm_unpacklo_epi8(hi, lo), _mm_unpackhi_epi8(hi, lo)};
    // Pixels are at most 15, so the larger of a pixel and its mark byte
    // (kPairCode or 0) is the mark where there is one.
    const __m128i code = _mm_set1_epi8(static_cast<char>(kPairCode));
    std::uint32_t mask = 0;
    for (int half = 0; half < 2; ++half) {
      marked.half[half] = _mm_max_epu8(px[half], _mm_and_si128(same[half], code));
      mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(same[half])) << (16 * half);
    }
    return mask;
  }
  [[gnu::always_inline]] static void store(const Marked& marked, byte* out) {
    store(out, marked.half[0]);
    store(out + 16, marked.half[1]);
  }
};
using Native = Sse2;
#else
using Native = Portable;
#endif

// Pixel i of a row.
byte pixelAt(const byte* row, long i) { return (row[i >> 1] >> (i & 1 ? 0 : 4)) & kLowNibble; }

// Emits `count` full runs of 63. Long runs are rare outside flat
// pictures; out of line, the common path stays small.
[[gnu::noinline]] byte* emitFullRuns(byte* o, byte v, long count) {
  for (; count > 0; --count) {
    o[0] = kRunFlag | kMaxRun;
    o[1] = v;
    o += 2;
  }
  return o;
}

// Emits a run of n pixels of `v` as RLEblock does: full runs of 63, then
// the rest; nothing for n == 0. Up to 2 bytes past the returned position
// are scratch.
[[gnu::always_inline]] inline byte* emitRun(byte* o, byte v, long n) {
  if (n >= 2 * kMaxRun) {
    const long count = (n - kMaxRun) / kMaxRun;  // leaves 63 to 125
    o = emitFullRuns(o, v, count);
    n -= count * kMaxRun;
  }
  // n < 126: at most one full run, then 0, 1 or more pixels, all written
  // whether needed or not so that no branch depends on n.
  const long full = n >= kMaxRun;
  o[0] = kRunFlag | kMaxRun;
  o[1] = v;
  o += 2 * full;
  const long rest = n - kMaxRun * full;
  o[0] = rest >= 2 ? static_cast<byte>(kRunFlag | rest) : v;
  o[1] = v;
  return o + (rest >= 2 ? 2 : rest);
}

// When `mask` has a bit set, the run under way ends at the lowest one
// (pixel base + its index): emits it and starts the next run after it.
// Otherwise changes nothing but scratch bytes at `o`. Nothing branches on
// which, so words with one run end and words with two cost the same.
[[gnu::always_inline]] inline byte* endRunAt(byte* o, const byte* row, long& start, long base,
                                             std::uint64_t mask) {
  const long last = base + std::countr_zero(mask);  // base + 64 without a bit
  const long n = (last + 1 - start) & -static_cast<long>(mask != 0);
  o = emitRun(o, pixelAt(row, start), n);
  start += n;
  return o;
}

// The mask of a word: bit u set when pixel u equals pixel u + 1, pixel 64
// being the high nibble of word[32].
template <class Block>
[[gnu::always_inline]] inline std::uint64_t wordPairs(const byte* word) {
  return Block::pairs(word) | std::uint64_t{Block::pairs(word + kBlockBytes)} << kBlockPixels;
}

// Encodes the first `inRow` pixels of the word at pixel `base` of `row`,
// whose mask is `same`, continuing the run that began at `start`: the
// general case of a word, where runs of every length mix. px[0..64) holds
// the word's pixels with the pairs' first bytes marked, px[64..128) is
// readable.
//
// Up to each run of three or more, the output is those pixels one to one:
// a single pixel is its own byte and a pair is 0xC2 and the value. The
// longer runs are measured by the mask.
[[gnu::noinline]] byte* encodeMixedWord(const byte* row, long base, long inRow, std::uint64_t same,
                                        const byte* px, long& start, byte* o, byte* limit) {
  const std::uint64_t ends = ~same & (~std::uint64_t{0} >> (kWordPixels - inRow));
  // Where a run of three or more starts, or a run that goes on past the
  // word: the first such bit after a run's start is the next longer run's.
  const std::uint64_t longer = (same & same >> 1) | (same & kWordEnd);
  long u = 0;  // next pixel of the word to encode; it starts a run
  if (start < base) {
    // The run under way ends in the word: a word it fills never gets here.
    const long e = std::countr_zero(ends);
    o = emitRun(o, pixelAt(row, start), base + e + 1 - start);
    u = e + 1;
  }
  while (u < inRow) {
    const long next = u + std::countr_zero(longer >> u);  // u + 64 when none
    const long k = (next < inRow ? next : inRow) - u;
    if (limit - o >= kWordPixels) {
      std::memcpy(o, px + u, kWordPixels);
    } else {
      std::memcpy(o, px + u, static_cast<std::size_t>(k));
    }
    o += k;
    u += k;
    const std::uint64_t rest = ends >> u << u;
    if (u == inRow || rest == 0) break;  // the word is done, or its last run goes on
    const long e = std::countr_zero(rest);
    o = emitRun(o, pixelAt(row, base + u), e + 1 - u);
    u = e + 1;
  }
  start = base + u;
  return o;
}

// Encodes the first `inRow` pixels of the 64 at `word` as
// encodeMixedWord does, but first tries the common kinds of word: one
// inside a run, one where one or two runs end (flat areas), and one of
// single pixels and pairs only (busy areas). `after` says that at least
// two more pixels of the chunk follow the word, so that the scratch bytes
// after a run fit. `marked`, when given, holds the word's two blocks of
// pixels with the pairs' first bytes marked. `px` is 128 bytes of scratch.
template <class Block>
[[gnu::always_inline]] inline byte* encodeWord(const byte* row, const byte* word, long base,
                                               long inRow, std::uint64_t same, bool after,
                                               const typename Block::Marked* marked, long& start,
                                               byte* o, byte* limit, byte* px) {
  const std::uint64_t ends = ~same & (~std::uint64_t{0} >> (kWordPixels - inRow));  // runs' ends
  if (ends == 0) return o;  // the run goes on through the word
  const std::uint64_t second = ends & (ends - 1);
  if ((second & (second - 1)) == 0 && after) {
    o = endRunAt(o, row, start, base, ends);
    return endRunAt(o, row, start, base, second);
  }
  if (marked && start == base && ((same & same >> 1) | (same & kWordEnd)) == 0) {
    // Single pixels and pairs only: one to one, and with no more bytes out
    // than pixels in, 64 bytes fit.
    Block::store(marked[0], o);
    Block::store(marked[1], o + kBlockPixels);
    start += kWordPixels;
    return o + kWordPixels;
  }
  if (marked) {
    Block::store(marked[0], px);
    Block::store(marked[1], px + kBlockPixels);
  } else {
    Block::expand(word, static_cast<std::uint32_t>(same), px);
    Block::expand(word + kBlockBytes, static_cast<std::uint32_t>(same >> kBlockPixels),
                  px + kBlockPixels);
  }
  return encodeMixedWord(row, base, inRow, same, px, start, o, limit);
}

// Encodes one row at `o`, reading nothing at or past `inEnd` and writing
// nothing at or past `limit`. `px` is 128 bytes of scratch.
//
// The row is worked in fixed words of 64 pixels, so that the loads and the
// mask work of one word never wait on the runs found in the last, and the
// branches follow the kind of picture rather than each run.
template <class Block>
byte* encodeRowFast(const byte* row, long linesize, const byte* inEnd, byte* o, byte* limit,
                    byte* px) {
  const long pixels = 2 * linesize;
  const long lastBase = (pixels - 1) / kWordPixels * kWordPixels;
  long start = 0;  // first pixel of the run under way; all before it are out
  // Every word but the row's last, whose mask's read one byte past it stays
  // in the row.
  for (long base = 0; base < lastBase; base += kWordPixels) {
    const byte* word = row + base / 2;
    typename Block::Marked marked[2];
    const std::uint64_t same = Block::scan(word, marked[0]) |
                               std::uint64_t{Block::scan(word + kBlockBytes, marked[1])}
                                   << kBlockPixels;
    o = encodeWord<Block>(row, word, base, kWordPixels, same, true, marked, start, o, limit, px);
  }

  // The row's last word: nothing pairs across the row's end, and at the end
  // of the last row the mask's read past the word goes to a copy.
  const byte* word = row + lastBase / 2;
  byte padded[kWordBytes + 1];
  if (inEnd - word <= kWordBytes) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, word, static_cast<std::size_t>(inEnd - word));
    word = padded;
  }
  const long inRow = pixels - lastBase;
  const std::uint64_t same =
      wordPairs<Block>(word) & (~std::uint64_t{0} >> (kWordPixels - inRow + 1));
  const bool after = inEnd - (row + linesize) > 0;  // another row follows
  return encodeWord<Block>(row, word, lastBase, inRow, same, after, nullptr, start, o, limit, px);
}

template <class Block>
long encodeRowsWith(const byte* in, int linesize, long rows, byte* out) {
  const byte* inEnd = in + rows * linesize;
  byte* limit = out + 2 * rows * linesize;
  byte px[2 * kWordPixels] = {};
  byte* o = out;
  for (long r = 0; r < rows; ++r)
    o = encodeRowFast<Block>(in + r * linesize, linesize, inEnd, o, limit, px);
  return o - out;
}
}  // namespace

long encodeRows(const byte* in, int linesize, long rows, byte* out) {
  return encodeRowsWith<Native>(in, linesize, rows, out);
}

long encodeRowsPortable(const byte* in, int linesize, long rows, byte* out) {
  return encodeRowsWith<Portable>(in, linesize, rows, out);
}
