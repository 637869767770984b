#include "rle/rle.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "check.h"

// In fuzz builds the reference encoder is the oracle of the checks alone
// (check.h), not the code under test: QUILTER_ORACLE.

namespace {
// Emits the pending run of `count` pixels of `lastval`.
QUILTER_ORACLE void emitRun(std::int16_t lastval, std::int16_t count, byte*& outpos,
                            long& writecount) {
  if (count > 1) {
    *outpos++ = static_cast<byte>(kRunFlag | count);
    *outpos++ = static_cast<byte>(lastval);
    writecount += 2;
  } else {
    *outpos++ = static_cast<byte>(lastval);
    writecount += 1;
  }
}

// Encodes one cel row of `linesize` bytes at `row` into its scan line at
// `outpos`, advancing it and `writecount`: the row procedure over RLEblock.
QUILTER_ORACLE void encodeRow(const byte* row, int linesize, byte*& outpos, long& writecount) {
  std::int16_t val = 0, count = 0;
  std::int16_t lastval = row[0] >> 4;
  for (int i = 0; i < linesize; ++i) {
    byte b = row[i];
    val = b >> 4;
    RLEblock(val, lastval, writecount, count, outpos);
    // A run of 63 just closed: the next pixel starts the next run.
    if (count == 0) lastval = b & 0x0F;
    val = b & 0x0F;
    RLEblock(val, lastval, writecount, count, outpos);
    if (count == 0 && i + 1 < linesize) lastval = row[i + 1] >> 4;
  }
  if (count != 0) emitRun(lastval, count, outpos, writecount);
}
}  // namespace

QUILTER_ORACLE void RLEblock(std::int16_t& val, std::int16_t& lastval, long& writecount,
                             std::int16_t& count, byte*& outpos) {
  if (val == lastval) {
    if (++count == kMaxRun) {
      emitRun(lastval, count, outpos, writecount);
      count = 0;
    }
    return;
  }
  if (count == 0) return;
  emitRun(lastval, count, outpos, writecount);
  lastval = val;
  count = 1;
}

QUILTER_ORACLE long encodeRowsReference(const byte* in, int linesize, long rows, byte* out) {
  byte* outpos = out;
  long writecount = 0;
  for (long r = 0; r < rows; ++r) encodeRow(in + r * linesize, linesize, outpos, writecount);
  return writecount;
}

long dropLastPixel(byte* line, long n) {
  // The last byte is a pixel value; a count byte before it (values never
  // reach kRunFlag) makes the two a run.
  if (n >= 2 && line[n - 2] >= kRunFlag) {
    int run = line[n - 2] & kMaxRun;
    if (run > 2) {
      line[n - 2] = static_cast<byte>(kRunFlag | (run - 1));
      return n;
    }
    line[n - 2] = line[n - 1];
  }
  return n - 1;
}

namespace {
// Pixel i of a row.
QUILTER_ORACLE byte pixelAt(const byte* row, long i) {
  return (row[i >> 1] >> (i & 1 ? 0 : 4)) & 0x0F;
}

// Compares `got` with `want`; when they differ, shows the row and both in
// checks builds (check.h), and returns false.
QUILTER_ORACLE bool sameOrShown([[maybe_unused]] const char* what, [[maybe_unused]] const byte* row,
                                [[maybe_unused]] int linesize, const std::vector<byte>& want,
                                long count, const byte* got, long n) {
  if (count == n && std::memcmp(want.data(), got, static_cast<std::size_t>(n)) == 0) return true;
#ifdef QUILTER_CHECKS
  checkShowDifference(what, row, linesize, want.data(), count, got, n < 0 ? 0 : n);
#endif
  return false;
}
}  // namespace

QUILTER_ORACLE bool encodesAsReference(const byte* row, int linesize, const byte* line, long n) {
  static std::vector<byte> want;
  want.resize(2 * static_cast<std::size_t>(linesize));
  const long count = encodeRowsReference(row, linesize, 1, want.data());
  return sameOrShown("the fast encoder's row", row, linesize, want, count, line, n);
}

QUILTER_ORACLE bool pixelsEncodeAsReference(const char* what, long base, const byte* row,
                                            int linesize, long from, long to, const byte* got,
                                            long n) {
  static std::vector<byte> want;
  want.resize(2 * static_cast<std::size_t>(linesize));
  byte* outpos = want.data();
  long count = 0;
  // As encodeRow, but from any pixel: the pending run's value is the next
  // pixel's whenever no run is pending.
  std::int16_t val = 0, pending = 0;
  std::int16_t lastval = from < to ? pixelAt(row, from) : 0;
  for (long i = from; i < to; ++i) {
    val = pixelAt(row, i);
    RLEblock(val, lastval, count, pending, outpos);
    if (pending == 0 && i + 1 < to) lastval = pixelAt(row, i + 1);
  }
  if (pending != 0) emitRun(lastval, pending, outpos, count);
  char label[96];
  std::snprintf(label, sizeof label, "%s, strip at pixel %ld: pixels %ld to %ld", what, base, from,
                to);
  return sameOrShown(label, row, linesize, want, count, got, n);
}
