#include "pcx_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using Bytes = std::vector<byte>;

// A palette trailer with something in every entry the cels can reach.
struct Trailer {
  byte block[kPalblockSize];
  Trailer() {
    byte raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<byte>(i * 29 + 3);
    expectedPalblock(raw, sizeof raw, block);
  }
};

Bytes file(int width, int height, const Bytes& lines, const Trailer& t) {
  Bytes f(kHeaderSize);
  expectedHeader(width, height, t.block, f.data());
  f.insert(f.end(), lines.begin(), lines.end());
  f.insert(f.end(), t.block, t.block + kPalblockSize);
  return f;
}
}  // namespace

TEST(PaletteModel, ScalesBySixteenAndZeroesWhatTheFileLacks) {
  const Bytes raw = {0xF5, 0x3A, 0x00, 0xFF, 0x12};  // the last entry has one byte only
  byte block[kPalblockSize];
  expectedPalblock(raw.data(), raw.size(), block);
  // The one-byte entry keeps its red (1) and blue (2); its green is 0.
  EXPECT_EQ(Bytes(block, block + 10), (Bytes{12, 0xF0, 0xA0, 0x50, 0, 0xF0, 0, 0x10, 0, 0x20}));
  EXPECT_EQ(Bytes(block + 10, block + kPalblockSize), Bytes(kPalblockSize - 10));
}

// The checker must reject each kind of fault, or the fuzz target proves nothing.
TEST(CheckPCX, AcceptsTheEncodingAndNamesEachFault) {
  Trailer t;
  const Bytes cel2x2 = {0x11, 0x11};   // two rows of two 1s
  const Bytes cel3x1 = {0x12, 0x30};   // 1 2 3, padding 0
  const Bytes cel64 = Bytes(32, 0x55);  // 64 pixels of 5
  struct Case {
    const char* what;
    int width, height;
    Bytes cel, lines;
    const char* fault;  // the start of the complaint, or "" for a correct file
  } cases[] = {
      {"correct", 2, 2, cel2x2, {0xC2, 1, 0xC2, 1}, ""},
      {"correct, odd width", 3, 1, cel3x1, {1, 2, 3, 0}, ""},
      {"full run, then the same value", 64, 1, cel64, {0xFF, 5, 5}, ""},
      {"missing pixels are 0", 3, 2, {0x12}, {1, 2, 0xC2, 0, 0xC4, 0}, ""},
      {"run crosses a scan line", 2, 2, cel2x2, {0xC4, 1}, "run of 4 at (0, 0) crosses"},
      {"count byte of 1", 2, 2, cel2x2, {0xC1, 1, 1, 0xC2, 1}, "count byte 193"},
      {"count byte of 0", 2, 2, cel2x2, {0xC0, 1, 0xC2, 1, 0xC2, 1}, "count byte 192"},
      {"run split needlessly", 2, 2, cel2x2, {1, 1, 0xC2, 1}, "run of 1 at (1, 0) continues"},
      {"wrong pixel", 3, 1, cel3x1, {1, 2, 4, 0}, "pixel (2, 0) is 4, want 3"},
      {"too few scan lines", 2, 2, cel2x2, {0xC2, 1}, "scan line 1 ends at pixel 0"},
      {"run without its value", 2, 1, cel2x2, {0xC2}, "run at (0, 0) has no value"},
      {"bytes after the last line", 2, 1, cel2x2, {0xC2, 1, 0}, "1 bytes after"},
  };
  for (const Case& c : cases) {
    Bytes f = file(c.width, c.height, c.lines, t);
    std::string fault = checkPCX(f.data(), f.size(), c.width, c.height, c.cel.data(), c.cel.size(),
                                 t.block);
    EXPECT_EQ(fault.substr(0, std::string(c.fault).size()), c.fault) << c.what << ": " << fault;
    EXPECT_EQ(fault.empty(), *c.fault == '\0') << c.what << ": " << fault;
  }

  Bytes good = file(2, 2, {0xC2, 1, 0xC2, 1}, t);
  Bytes badHeader = good, badTrailer = good;
  badHeader[66] = 4;  // bytes per line
  badTrailer[good.size() - 1] ^= 0x10;
  EXPECT_EQ(checkPCX(badHeader.data(), badHeader.size(), 2, 2, cel2x2.data(), 2, t.block),
            "header byte 66 is 4, want 2");
  EXPECT_EQ(checkPCX(badTrailer.data(), badTrailer.size(), 2, 2, cel2x2.data(), 2, t.block),
            "trailer byte 768 is 16, want 0");
  EXPECT_EQ(checkPCX(good.data(), 800, 2, 2, cel2x2.data(), 2, t.block), "file of 800 bytes");
}
