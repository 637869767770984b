#include "convert/convert.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/test_support.h"

namespace {
using namespace testing_disk;

Bytes cel(int width, int height, const Bytes& data) {
  Bytes b(kCelHeaderSize + data.size());
  b[0] = static_cast<byte>(width);
  b[1] = static_cast<byte>(width >> 8);
  b[2] = static_cast<byte>(height);
  b[3] = static_cast<byte>(height >> 8);
  std::copy(data.begin(), data.end(), b.begin() + kCelHeaderSize);
  return b;
}

// A scratch folder, a known palette and header template, and a clean disk
// table for every test.
class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes raw(kKCFTableSize);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<byte>(i * 13 + 1);
    paletteFromKCF(raw.data(), raw.size(), Palblock);
    headerInit();
  }
  std::string path(const char* leaf) { return scratch.path(leaf); }
  std::vector<std::string> leaves() { return scratch.leaves(); }
  int convert(const Bytes& celBytes, std::string& err) {
    spit(path("a.cel"), celBytes);
    testing::internal::CaptureStderr();
    FileId written;
    int rc = convertCELPic(path("a.cel").c_str(), path("a.pcx").c_str(), nullptr, written);
    err = testing::internal::GetCapturedStderr();
    // A picture converted says which file it wrote.
    FileId found;
    if (rc == 0) {
      EXPECT_EQ(fileIdentity(path("a.pcx").c_str(), found), 0);
      EXPECT_TRUE(sameFile(written, found));
    }
    return rc;
  }

  ScratchDir scratch;
  DiskOverride restore;
};

// Writes `budget` bytes in all, as a disk that fills up: the write that
// reaches the budget comes out short, and every write after it fails.
long writeBudget;
long limitedWrite(int fd, const void* buf, std::size_t n) {
  if (writeBudget == 0) {
    errno = ENOSPC;
    return -1;
  }
  const long part = static_cast<long>(n) < writeBudget ? static_cast<long>(n) : writeBudget;
  writeBudget -= part;
  return static_cast<long>(write(fd, buf, static_cast<std::size_t>(part)));
}

}  // namespace

TEST_F(Convert, SmallPictureIsHeaderScanLinesTrailer) {
  std::string err;
  ASSERT_EQ(convert(cel(5, 2, {0x11, 0x12, 0x30, 0x45, 0x45, 0x45}), err), 0);
  EXPECT_EQ(err, "");
  Bytes out = slurp(path("a.pcx"));
  ASSERT_EQ(out.size(), 128u + 11 + 769);
  byte header[kHeaderSize];
  packHeader(PcxH, header);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), Bytes(header, header + 128));
  EXPECT_EQ(out[8], 4);   // x2
  EXPECT_EQ(out[10], 1);  // y2
  EXPECT_EQ(out[66], 6);  // bpl
  // Row 1 is 1 1 1 2 3 0, row 2 is 4 5 4 5 4 5.
  EXPECT_EQ(Bytes(out.begin() + 128, out.end() - 769), (Bytes{0xC3, 1, 2, 3, 0, 4, 5, 4, 5, 4, 5}));
  EXPECT_EQ(Bytes(out.end() - 769, out.end()), Bytes(Palblock, Palblock + kPalblockSize));
  EXPECT_EQ(leaves(), (std::vector<std::string>{"a.cel", "a.pcx"}));
}

TEST_F(Convert, PixelDataIsReadAndWrittenInWholeRowChunks) {
  // Each chunk of whole rows is one read; the file goes out in whole blocks
  // as they fill, the header leading the first, and the rest with the
  // trailer in one last write.
  struct Op {
    char kind;
    long n;
  };
  static std::vector<Op> ops;
  DiskOverride trace;
  disk.read = [](int fd, void* buf, std::size_t n) -> long {
    long r = static_cast<long>(read(fd, buf, n));
    ops.push_back({'r', r});
    return r;
  };
  disk.write = [](int fd, const void* buf, std::size_t n) -> long {
    ops.push_back({'w', static_cast<long>(n)});
    return static_cast<long>(write(fd, buf, n));
  };
  // Busy rows (no two neighbours equal) encode to twice their size; flat
  // rows of one value to 8 bytes a row of 100 bytes.
  struct Case {
    const char* what;
    int rows;
    byte fill;
  } cases[] = {
      {"busy, 2 chunks", 200, 0x12},
      {"busy, 6 chunks", 900, 0x12},
      {"busy, 10 chunks", 1600, 0x12},
      {"busy, 40 chunks", 6500, 0x12},
      {"flat, 3 chunks", 400, 0x11},
  };
  const int linesize = 100;
  const long readlimit = kInChunk / linesize * linesize;
  for (const Case& c : cases) {
    const Bytes data(static_cast<std::size_t>(c.rows) * linesize, c.fill);
    ops.clear();
    std::string err;
    ASSERT_EQ(convert(cel(2 * linesize, c.rows, data), err), 0) << c.what;
    EXPECT_EQ(err, "") << c.what;

    // Reads: the header, one a chunk, and one that finds the end.
    std::vector<long> reads, wantReads = {kCelHeaderSize};
    for (long left = static_cast<long>(data.size()); left > 0; left -= readlimit)
      wantReads.push_back(left < readlimit ? left : readlimit);
    wantReads.push_back(0);
    long written = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].kind == 'r') {
        reads.push_back(ops[i].n);
        continue;
      }
      written += ops[i].n;
      if (i + 1 < ops.size()) {
        // Not the last: a whole block, right after the read of a chunk.
        EXPECT_EQ(ops[i].n, kOutBlock) << c.what << ", op " << i;
        EXPECT_EQ(ops[i - 1].kind, 'r') << c.what << ", op " << i;
      }
    }
    EXPECT_EQ(reads, wantReads) << c.what;
    ASSERT_EQ(ops.back().kind, 'w') << c.what;

    Bytes want(kHeaderSize);
    packHeader(PcxH, want.data());
    // Each row's scan line, as the comment on the cases says: a busy row
    // is its pixels, a flat row of 200 pixels of 1 runs of 63, 63, 63, 11.
    Bytes line;
    if (c.fill == 0x12) {
      for (int k = 0; k < linesize; ++k) line.insert(line.end(), {1, 2});
    } else {
      line = {0xFF, 1, 0xFF, 1, 0xFF, 1, 0xCB, 1};
    }
    for (int r = 0; r < c.rows; ++r) want.insert(want.end(), line.begin(), line.end());
    want.insert(want.end(), Palblock, Palblock + kPalblockSize);
    EXPECT_EQ(slurp(path("a.pcx")), want) << c.what;
    EXPECT_EQ(written, static_cast<long>(want.size())) << c.what;
    // Only what did not fill a block waits for the last write.
    EXPECT_LT(ops.back().n, kOutBlock + kOutChunk + static_cast<long>(kPalblockSize)) << c.what;
  }
}

TEST_F(Convert, ShortAndLongPixelDataGiveExactlyHeightScanLines) {
  const char* kEarly = "picture data ends early; missing pixels set to colour 0.\n";
  struct Case {
    const char* what;
    Bytes celBytes;
    Bytes lines;
    const char* warning;
  } cases[] = {
      {"header only", cel(4, 2, {}), {0xC4, 0, 0xC4, 0}, kEarly},
      {"ends inside a row", cel(4, 2, {0x12, 0x34, 0x56}), {1, 2, 3, 4, 5, 6, 0xC2, 0}, kEarly},
      {"one row too many", cel(2, 1, {0x12, 0x34}), {1, 2}, "data after the last row ignored.\n"},
      {"exact", cel(3, 2, {0x12, 0x34, 0x56, 0x78}), {1, 2, 3, 4, 5, 6, 7, 8}, nullptr},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_EQ(convert(c.celBytes, err), 0) << c.what;
    Bytes out = slurp(path("a.pcx"));
    ASSERT_GE(out.size(), 128u + 769) << c.what;
    EXPECT_EQ(Bytes(out.begin() + 128, out.end() - 769), c.lines) << c.what;
    if (c.warning) {
      EXPECT_EQ(err, path("a.cel") + ": " + c.warning) << c.what;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

TEST_F(Convert, DataEndingChunksBeforeTheLastRowIsPaddedToTheHeight) {
  // linesize 100: chunks of 163 rows. The data stops inside the first
  // chunk, at its end, or inside the second, of four chunks' worth.
  const int height = 600, linesize = 100;
  for (int rows : {0, 50, 163, 200}) {
    Bytes data(static_cast<std::size_t>(rows) * linesize + 7);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<byte>(i * 37 + i / 91);
    std::string err;
    ASSERT_EQ(convert(cel(2 * linesize, height, data), err), 0) << rows;
    EXPECT_EQ(err, path("a.cel") + ": picture data ends early; missing pixels set to colour 0.\n")
        << rows;
    Bytes padded = data;
    padded.resize(static_cast<std::size_t>(height) * linesize, 0);
    Bytes lines(2 * padded.size());
    lines.resize(static_cast<std::size_t>(
        encodeRowsReference(padded.data(), linesize, height, lines.data())));
    Bytes out = slurp(path("a.pcx"));
    ASSERT_EQ(out.size(), kHeaderSize + lines.size() + kPalblockSize) << rows;
    EXPECT_EQ(Bytes(out.begin() + kHeaderSize, out.end() - kPalblockSize), lines) << rows;
    // The last row is missing whatever the case: runs of 63, 63, 63 and 11
    // zeros.
    const Bytes zeroRow = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xCB, 0};
    EXPECT_TRUE(std::equal(zeroRow.begin(), zeroRow.end(), out.end() - kPalblockSize - 8)) << rows;
  }
}

TEST_F(Convert, ChunksThatFillTheInputBufferEncodeWithItsPaddingBehindThem) {
  // Rows of one byte (width 1) fill the input buffer to its last byte, so
  // the encoder's reads past a chunk's last row land in the padding behind
  // it: without it they would leave the buffer, which the sanitizer build
  // reports. A whole chunk and part of a second; each row is its own two
  // pixels. Its stderr is not captured, so that the sanitizer's report
  // shows.
  const int height = static_cast<int>(kInChunk) + 5;
  Bytes data(static_cast<std::size_t>(height));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<byte>(i * 37 + i / 251);
  spit(path("a.cel"), cel(1, height, data));
  FileId written;
  ASSERT_EQ(convertCELPic(path("a.cel").c_str(), path("a.pcx").c_str(), nullptr, written), 0);
  Bytes lines(2 * data.size());
  lines.resize(static_cast<std::size_t>(encodeRowsReference(data.data(), 1, height, lines.data())));
  const Bytes out = slurp(path("a.pcx"));
  ASSERT_EQ(out.size(), kHeaderSize + lines.size() + kPalblockSize);
  EXPECT_TRUE(std::equal(lines.begin(), lines.end(), out.begin() + kHeaderSize));
}

TEST_F(Convert, ReadErrorsAfterTheHeaderFailTheConversion) {
  // Five chunks of data; the read that fails is the first of the pixel
  // data, a later chunk, or the one looking for data past the last row.
  const Bytes data(100 * 700, 0x34);
  static int readsBeforeFailure;
  for (int good : {1, 3, 6}) {
    spit(path("a.pcx"), {'o', 'l', 'd'});
    std::string err;
    int rc;
    {
      DiskOverride faults;
      readsBeforeFailure = good;
      disk.read = [](int fd, void* buf, std::size_t n) -> long {
        if (readsBeforeFailure-- == 0) {
          errno = EIO;
          return -1;
        }
        return static_cast<long>(read(fd, buf, n));
      };
      rc = convert(cel(200, 700, data), err);
    }
    EXPECT_EQ(rc, 1) << good;
    EXPECT_EQ(err, path("a.cel") + ": Cannot read input file\n") << good;
    EXPECT_EQ(slurp(path("a.pcx")), (Bytes{'o', 'l', 'd'})) << good;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.cel", "a.pcx"})) << good;
  }
}

TEST_F(Convert, BadHeadersCreateNothing) {
  struct Case {
    const char* what;
    Bytes celBytes;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {1, 0, 1}},
      {"width 0", cel(0, 5, {0x11})},
      {"height 0", cel(5, 0, {0x11})},
      {"negative width", {0xFF, 0xFF, 1, 0}},
      {"negative height", {1, 0, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(convert(c.celBytes, err), 1) << c.what;
    EXPECT_EQ(err, path("a.cel") + ": not a valid cel picture.\n") << c.what;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.cel"})) << c.what;
  }
}

TEST_F(Convert, DiskFailuresKeepTheOldOutputAndLeaveNoTemporary) {
  // 1600 busy rows of 100 bytes, each encoded to 200: several whole blocks
  // and a last write that ends with the trailer.
  const Bytes data(1600 * 100, 0x12);
  const long size = kHeaderSize + 2 * static_cast<long>(data.size()) + kPalblockSize;
  const long block = kOutBlock;
  ASSERT_GE(size / block, 2);
  const long none = -1;
  struct Case {
    const char* what;
    long budget;          // bytes that may be written before writes fail, or none
    void (*inject)();     // replaces calls of `disk`, or null
    const char* message;
  } cases[] = {
      {"first write, with the header, fails", 0, nullptr, "a.pcx: not able to write file.\n"},
      {"second block fails part way", block + 100, nullptr, "a.pcx: not able to write file.\n"},
      {"last write fails in the trailer's last byte", size - 1, nullptr,
       "a.pcx: not able to write file.\n"},
      {"close fails", none, [] { disk.close = failCloseOfFiles; }, "a.pcx: not able to write file.\n"},
      {"rename fails", none, [] { disk.renameat = failRenameat; },
       "a.pcx: not able to write file.\n"},
      {"read fails", none, [] { disk.read = failRead; }, "a.cel: Cannot read input file\n"},
  };
  const Bytes old = {'o', 'l', 'd'};
  for (const Case& c : cases) {
    spit(path("a.pcx"), old);
    int rc;
    std::string err;
    {
      DiskOverride faults;
      if (c.budget != none) {
        writeBudget = c.budget;
        disk.write = limitedWrite;
      }
      if (c.inject) c.inject();
      rc = convert(cel(200, 1600, data), err);
    }
    EXPECT_EQ(rc, 1) << c.what;
    EXPECT_EQ(err, path(c.message)) << c.what;
    EXPECT_EQ(slurp(path("a.pcx")), old) << c.what;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.cel", "a.pcx"})) << c.what;
  }
}

TEST_F(Convert, MissingOrUnreadableInputsReportCannotOpen) {
  fs::create_directory(path("dir.cel"));
  const char* names[] = {"missing.cel", "dir.cel"};
  for (const char* leaf : names) {
    testing::internal::CaptureStderr();
    FileId written;
    EXPECT_EQ(convertCELPic(path(leaf).c_str(), path("x.pcx").c_str(), nullptr, written), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), path(leaf) + ": Cannot open input file\n");
    EXPECT_FALSE(fs::exists(path("x.pcx")));
  }
}

TEST_F(Convert, MissingOutputFolderIsAWriteFailure) {
  spit(path("a.cel"), cel(2, 1, {0x12}));
  std::string out = path("nowhere/a.pcx");
  testing::internal::CaptureStderr();
  FileId written;
  EXPECT_EQ(convertCELPic(path("a.cel").c_str(), out.c_str(), nullptr, written), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), out + ": not able to write file.\n");
}

namespace {
int readsSeen = 0;
// The first read (the header) works; every later one fails.
long failAfterHeader(int fd, void* buf, std::size_t n) {
  if (readsSeen++ == 0) return static_cast<long>(read(fd, buf, n));
  errno = EIO;
  return -1;
}
}  // namespace

TEST_F(Convert, OutputThatCannotBeCreatedEndsTheConversionBeforeThePixelData) {
  // Nothing past the header is read for an output that cannot be made, so
  // the failure to write is the one reported, even where the pixel data
  // would not read either.
  spit(path("a.cel"), cel(2, 1, {0x12}));
  std::string out = path("nowhere/a.pcx");
  readsSeen = 0;
  DiskOverride faults;
  disk.read = failAfterHeader;
  testing::internal::CaptureStderr();
  FileId written;
  EXPECT_EQ(convertCELPic(path("a.cel").c_str(), out.c_str(), nullptr, written), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), out + ": not able to write file.\n");
  EXPECT_EQ(readsSeen, 1);
}
