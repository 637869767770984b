#include "rle/rle.h"

#include <cstring>
#include <vector>

#include "check.h"

// In fuzz builds the general encoder is the oracle of the checks alone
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

QUILTER_ORACLE long encodeRowsGeneral(const byte* in, int linesize, long rows, byte* out) {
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

QUILTER_ORACLE bool encodesAsGeneral(const byte* row, int linesize, const byte* line, long n) {
  static std::vector<byte> want;
  want.resize(2 * static_cast<std::size_t>(linesize));
  const long count = encodeRowsGeneral(row, linesize, 1, want.data());
  return count == n && std::memcmp(want.data(), line, static_cast<std::size_t>(n)) == 0;
}
