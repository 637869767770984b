#include "rle/rle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rle/rle_fast.h"
#include "rle/rle_test_support.h"

namespace {
using Bytes = std::vector<byte>;

Bytes repeat(byte b, std::size_t n) { return Bytes(n, b); }
Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encodes with both encoders and expects the same bytes. The general one
// writes nothing past its count; the fast one, given its input padding,
// nothing past its slack after 2 * linesize a row.
Bytes encode(const Bytes& row, long rows = 1) {
  const std::size_t limit = 2 * row.size();
  Bytes general(limit + 1, 0xEE);
  int linesize = static_cast<int>(row.size() / rows);
  long n = encodeRowsReference(row.data(), linesize, rows, general.data());
  EXPECT_LE(n, static_cast<long>(limit));
  EXPECT_EQ(general[static_cast<std::size_t>(n)], 0xEE) << "wrote past its count";
  general.resize(static_cast<std::size_t>(n));
  Bytes padded = row;
  padded.resize(row.size() + kEncodeInPadding, 0x5A);
  Bytes fast(limit + kEncodeOutSlack + 1, 0xEE);
  long m = encodeRows(padded.data(), linesize, rows, fast.data());
  EXPECT_LE(m, static_cast<long>(limit));
  EXPECT_EQ(fast[limit + kEncodeOutSlack], 0xEE) << "wrote past its slack";
  fast.resize(static_cast<std::size_t>(m));
  EXPECT_EQ(hex(fast), hex(general));
  return general;
}
}  // namespace

TEST(Encoder, RowsGiveTheirScanLines) {
  struct Case {
    const char* what;
    Bytes row;
    Bytes want;
  } cases[] = {
      {"run then single", {0x11, 0x12}, {0xC3, 0x01, 0x02}},
      {"alternating", {0x01, 0x01}, {0x00, 0x01, 0x00, 0x01}},
      {"all different", {0x12, 0x34, 0x56}, {1, 2, 3, 4, 5, 6}},
      {"64 equal: 63 then 1", repeat(0x55, 32), {0xFF, 0x05, 0x05}},
      {"126 equal: two full runs, nothing flushed", repeat(0x77, 63), {0xFF, 7, 0xFF, 7}},
      {"run closes on a high nibble, priming picks up the low one",
       join(repeat(0xAA, 31), {0xAB, 0xAB}), {0xFF, 0x0A, 0x0B, 0x0A, 0x0B}},
      {"run closes on a low nibble", join({0x0A}, join(repeat(0xAA, 31), {0xB0})),
       {0x00, 0xFF, 0x0A, 0x0B, 0x00}},
      {"62 equal", repeat(0x33, 31), {0xFE, 0x03}},
      {"63 equal then other", join(join({0x44}, repeat(0x44, 30)), {0x45}),
       {0xFF, 0x04, 0x05}},
      {"run of 2 across a byte boundary", {0x12, 0x23}, {1, 0xC2, 2, 3}},
      {"value 15 single", {0xF0}, {0x0F, 0x00}},
      {"128 equal", repeat(0xCC, 64), {0xFF, 0x0C, 0xFF, 0x0C, 0xC2, 0x0C}},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(encode(c.row)), hex(c.want)) << c.what;
}

TEST(Encoder, RunsNeverCrossRows) {
  // Two rows of one byte each, all pixels equal: each row gets its own run.
  EXPECT_EQ(hex(encode({0x99, 0x99}, 2)), hex({0xC2, 9, 0xC2, 9}));
  // Three rows of 32 bytes: 64 pixels a row, each row alone is 63 + 1.
  Bytes want;
  for (int r = 0; r < 3; ++r) want = join(want, {0xFF, 0x01, 0x01});
  EXPECT_EQ(hex(encode(repeat(0x11, 96), 3)), hex(want));
}

TEST(Encoder, DropLastPixelShortensTheLastRun) {
  struct Case {
    Bytes line, want;
  } cases[] = {
      {{7}, {}},
      {{1, 2, 3}, {1, 2}},
      {{1, 0xC2, 5}, {1, 5}},
      {{0xC3, 5}, {0xC2, 5}},
      {{0xFF, 7}, {0xFE, 7}},
      {{0xFF, 7, 7}, {0xFF, 7}},
      // Lines of 4 or more bytes, a run just before the end: only the last
      // two bytes say what the last pixel is.
      {{0xC5, 1, 2, 3}, {0xC5, 1, 2}},
      {{1, 2, 0xC5, 7}, {1, 2, 0xC4, 7}},
      {{0xC3, 1, 2, 0xC2, 5}, {0xC3, 1, 2, 5}},
      {{0xFF, 7, 0xC3, 2}, {0xFF, 7, 0xC2, 2}},
      {{0xC4, 9, 0xC2, 9, 8}, {0xC4, 9, 0xC2, 9}},
      {{0xC7, 4, 0xFF, 4, 0xFF, 4}, {0xC7, 4, 0xFF, 4, 0xFE, 4}},
      {{3, 0xC2, 6, 0xC9, 3, 4, 5, 6}, {3, 0xC2, 6, 0xC9, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    // A count byte just before the line, as where it follows another scan
    // line: only the line's own bytes may be read or changed.
    Bytes at = join({0xC5}, c.line);
    const long n = dropLastPixel(at.data() + 1, static_cast<long>(c.line.size()));
    EXPECT_EQ(at[0], 0xC5) << hex(c.line);
    EXPECT_EQ(hex(Bytes(at.begin() + 1, at.begin() + 1 + n)), hex(c.want)) << hex(c.line);
  }
}

TEST(Encoder, RLEblockClosesRunAtSixtyThree) {
  byte buf[8];
  byte* outpos = buf;
  long writecount = 0;
  std::int16_t val = 3, lastval = 3, count = 0;
  for (int i = 0; i < 62; ++i) RLEblock(val, lastval, writecount, count, outpos);
  EXPECT_EQ(count, 62);
  EXPECT_EQ(writecount, 0);
  RLEblock(val, lastval, writecount, count, outpos);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(writecount, 2);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ(outpos, buf + 2);
}

TEST(Encoder, DropLastPixelGivesTheLineOneShorter) {
  // Rows of runs of 1 to 70 pixels: the scan line of the row less its last
  // pixel, from the runs themselves.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<byte> px;
    const std::size_t width = 2 + 2 * (rng() % 100);
    while (px.size() < width) {
      const byte v = static_cast<byte>(rng() % 16);
      const std::size_t len = rng() % 4 == 0 ? 1 + rng() % 70 : 1 + rng() % 3;
      px.insert(px.end(), len, v);
    }
    px.resize(width);
    const Bytes row = pack(px);
    Bytes line(2 * row.size());
    long n = encodeRowsReference(row.data(), static_cast<int>(row.size()), 1, line.data());
    line.resize(static_cast<std::size_t>(dropLastPixel(line.data(), n)));
    // The row less its last pixel, run by run.
    Bytes want;
    for (std::size_t k = 0; k + 1 < width;) {
      std::size_t run = 1;
      while (k + run + 1 < width && px[k + run] == px[k] && run < kMaxRun) ++run;
      if (run > 1) want.push_back(static_cast<byte>(kRunFlag | run));
      want.push_back(px[k]);
      k += run;
    }
    ASSERT_EQ(hex(line), hex(want)) << "row " << hex(row);
  }
}

TEST(Encoder, ComparisonsWithTheReferenceFindEveryDifference) {
  // What the fast encoder's checks compare with: a byte too high or too
  // low, one byte more or less, all fail; only the reference's bytes pass.
  // Row 1 1 1 2 3 3 is C3 01 02 C2 03; its pixels 1 to 4 alone, 1 1 2 3,
  // are C2 01 02 03.
  const Bytes row = {0x11, 0x12, 0x33};
  struct Case {
    const char* what;
    Bytes row, stretch;
    bool same;
  } cases[] = {
      {"the same", {0xC3, 1, 2, 0xC2, 3}, {0xC2, 1, 2, 3}, true},
      {"a byte higher", {0xC3, 1, 2, 0xC2, 4}, {0xC2, 1, 3, 3}, false},
      {"a byte lower", {0xC3, 0, 2, 0xC2, 3}, {0xC2, 0, 2, 3}, false},
      {"a byte less", {0xC3, 1, 2, 0xC2}, {0xC2, 1, 2}, false},
      {"a byte more", {0xC3, 1, 2, 0xC2, 3, 3}, {0xC2, 1, 2, 3, 3}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodesAsReference(row.data(), 3, c.row.data(), static_cast<long>(c.row.size())),
              c.same)
        << c.what;
    EXPECT_EQ(pixelsEncodeAsReference("test", 0, row.data(), 3, 1, 5, c.stretch.data(),
                                      static_cast<long>(c.stretch.size())),
              c.same)
        << c.what;
  }
}
