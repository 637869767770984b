#include "pcx/pcx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
// Palette entries and the colours they give, the pinned cases the layout
// tests below place at every entry.
struct Entry {
  byte b0, b1, red, green, blue;
};
constexpr Entry kEntries[] = {
    {0xF5, 0x3A, 0xF0, 0xA0, 0x50},
    {0x00, 0xFF, 0x00, 0xF0, 0x00},  // the second byte's high nibble never counts
    {0xFF, 0x0F, 0xF0, 0xF0, 0xF0},  // 15 scales to 0xF0, not 0xFF
    {0x12, 0xE3, 0x10, 0x30, 0x20},
    {0x9C, 0x07, 0x90, 0x70, 0xC0},
};
constexpr std::size_t kCases = std::size(kEntries);

// A new empty folder of its own in the temporary folder, removed with all it
// holds at the end: a fixed name there could meet another run's, or a file
// someone else left. Portable, as these tests also run on Windows; named
// from the clock, since wine lacks the call std::random_device makes there,
// and a name that is taken is passed over.
struct ScratchFolder {
  std::filesystem::path dir;
  ScratchFolder() {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    do {
      dir = std::filesystem::temp_directory_path() /
            ("quilter-pcx-test-" + std::to_string(stamp++));
    } while (!std::filesystem::create_directory(dir));
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() { std::filesystem::remove_all(dir); }
};
}  // namespace

TEST(Palette, EntryBytesGiveScaledComponents) {
  for (const Entry& c : kEntries) {
    byte raw[2] = {c.b0, c.b1};
    byte block[kPalblockSize];
    paletteFromKCF(raw, 2, block);
    EXPECT_EQ(block[1], c.red) << int(c.b0) << " " << int(c.b1);
    EXPECT_EQ(block[2], c.green) << int(c.b0) << " " << int(c.b1);
    EXPECT_EQ(block[3], c.blue) << int(c.b0) << " " << int(c.b1);
  }
}

TEST(Palette, BlockLayoutFromFullTable) {
  // Entry k holds case k % kCases: each colour lands at 1 + 3k, in order.
  std::vector<byte> raw(kKCFTableSize + 40, 0xFF);  // bytes past 320 must not count
  for (std::size_t k = 0; k < kKCFEntries; ++k) {
    raw[2 * k] = kEntries[k % kCases].b0;
    raw[2 * k + 1] = kEntries[k % kCases].b1;
  }
  byte block[kPalblockSize];
  paletteFromKCF(raw.data(), raw.size(), block);
  byte exact[kPalblockSize];
  paletteFromKCF(raw.data(), kKCFTableSize, exact);
  EXPECT_EQ(0, memcmp(block, exact, kPalblockSize));

  EXPECT_EQ(block[0], 12);
  for (std::size_t k = 0; k < kKCFEntries; ++k) {
    const Entry& c = kEntries[k % kCases];
    EXPECT_EQ(block[1 + 3 * k], c.red) << k;
    EXPECT_EQ(block[2 + 3 * k], c.green) << k;
    EXPECT_EQ(block[3 + 3 * k], c.blue) << k;
  }
  for (std::size_t i = 481; i < kPalblockSize; ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST(Palette, ShortTableReadsAsIfPaddedWithZeroBytes) {
  // 101 bytes: entries 0 to 49 whole, entry 50 only its first byte, 0xF5,
  // which still gives its red and blue.
  std::vector<byte> raw;
  for (std::size_t k = 0; k < 50; ++k)
    raw.insert(raw.end(), {kEntries[k % kCases].b0, kEntries[k % kCases].b1});
  raw.push_back(0xF5);
  byte block[kPalblockSize];
  paletteFromKCF(raw.data(), raw.size(), block);
  EXPECT_EQ(block[0], 12);
  for (std::size_t k = 0; k < 50; ++k) {
    const Entry& c = kEntries[k % kCases];
    EXPECT_EQ(block[1 + 3 * k], c.red) << k;
    EXPECT_EQ(block[2 + 3 * k], c.green) << k;
    EXPECT_EQ(block[3 + 3 * k], c.blue) << k;
  }
  EXPECT_EQ(block[1 + 3 * 50], 0xF0);
  EXPECT_EQ(block[2 + 3 * 50], 0);
  EXPECT_EQ(block[3 + 3 * 50], 0x50);
  for (std::size_t i = 4 + 3 * 50; i < kPalblockSize; ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST(Header, PackedBytesInFileOrder) {
  std::vector<byte> raw(kKCFTableSize);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<byte>(i * 7);
  paletteFromKCF(raw.data(), raw.size(), Palblock);
  headerInit();
  headerSetPicture(7, 3);
  byte h[kHeaderSize];
  packHeader(PcxH, h);

  const byte fixed[] = {10, 5, 1, 8, 0, 0, 0, 0, 6, 0, 2, 0, 150, 0, 150, 0};
  EXPECT_EQ(0, memcmp(h, fixed, sizeof fixed));
  EXPECT_EQ(0, memcmp(h + 16, Palblock + 1, 48));
  EXPECT_EQ(h[64], 0);  // vmode
  EXPECT_EQ(h[65], 1);  // numPlanes
  EXPECT_EQ(h[66], 8);  // bpl, low byte
  EXPECT_EQ(h[67], 0);
  EXPECT_EQ(h[68], 1);  // paletteFlag
  EXPECT_EQ(h[69], 0);
  for (std::size_t i = 70; i < kHeaderSize; ++i) ASSERT_EQ(h[i], 0) << i;
}

TEST(Header, PerPictureFieldsAreLittleEndianAndReplaceEarlierOnes) {
  headerInit();
  headerSetPicture(32767, 300);
  headerSetPicture(1, 1);  // nothing of the first picture may remain
  byte h[kHeaderSize];
  packHeader(PcxH, h);
  EXPECT_EQ(h[8] | h[9] << 8, 0);
  EXPECT_EQ(h[10] | h[11] << 8, 0);
  EXPECT_EQ(h[66] | h[67] << 8, 2);

  headerSetPicture(32767, 300);
  packHeader(PcxH, h);
  EXPECT_EQ(h[8], 0xFE);
  EXPECT_EQ(h[9], 0x7F);
  EXPECT_EQ(h[10] | h[11] << 8, 299);
  EXPECT_EQ(h[66] | h[67] << 8, 32767);  // not 32768: the padding pixel is left out

  headerSetPicture(32766, 1);
  packHeader(PcxH, h);
  EXPECT_EQ(h[66] | h[67] << 8, 32766);
}

TEST(Palette, ReadKCFLoadsTheFileAndRefusesWhatItCannotRead) {
  const ScratchFolder scratch;
  const std::filesystem::path& dir = scratch.dir;
  const std::vector<byte> raw = {0xF5, 0x3A, 0x00, 0xFF};
  {
    std::ofstream f(dir / "p.kcf", std::ios::binary);
    f.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  const std::string good = (dir / "p.kcf").string();
  {
    // Kept open while it lives; closed before the folder goes (Windows).
    InFile held;
    testing::internal::CaptureStderr();
    ASSERT_EQ(readKCF(good.c_str(), held), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              good + ": shorter than 320 bytes; the colours it lacks are black.\n");
    EXPECT_GE(held.fd, 0);
  }
  // The marker and the first two pinned entries; the rest black.
  byte want[kPalblockSize] = {12, 0xF0, 0xA0, 0x50, 0x00, 0xF0, 0x00};
  EXPECT_EQ(0, std::memcmp(Palblock, want, kPalblockSize));

  const std::string before(reinterpret_cast<char*>(Palblock), kPalblockSize);
  for (const char* leaf : {"missing.kcf", "."}) {
    const std::string name = (dir / leaf).string();
    testing::internal::CaptureStderr();
    InFile failed;
    EXPECT_EQ(readKCF(name.c_str(), failed), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), name + ": Cannot open input file\n");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Palblock), kPalblockSize), before);
  }
}

TEST(Palette, ReadKCFWarnsOnceOfAFileNotExactlyTheTableLong) {
  // A palette is 320 bytes; a picture given in its place (arguments swapped,
  // or the palette forgotten) is nearly always another length. Either way
  // the table is the file's first bytes, and the run goes on.
  const ScratchFolder scratch;
  const std::string shortText = ": shorter than 320 bytes; the colours it lacks are black.\n";
  const std::string longText =
      ": longer than 320 bytes; only its first 320 bytes are read as colours.\n";
  struct Case {
    std::size_t length;
    const std::string& warning;  // "" for none
  };
  const std::string none;
  const std::string name = (scratch.dir / "p.kcf").string();
  const Case cases[] = {
      {0, shortText},   {319, shortText}, {320, none},
      {321, longText},  {4 + 64 * 64 / 2 * 50, longText},  // a 64x64 cel's length, many times
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // One byte more than the file holds, so that data() is never null.
    std::vector<byte> raw(c.length + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<byte>(i * 13 + 1);
    {
      std::ofstream f(name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(c.length));
    }
    InFile held;
    testing::internal::CaptureStderr();
    ASSERT_EQ(readKCF(name.c_str(), held), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning.empty() ? "" : name + c.warning);
    // The colours are those of the first 320 bytes (or fewer), whatever follows.
    byte want[kPalblockSize];
    paletteFromKCF(raw.data(), c.length < kKCFTableSize ? c.length : kKCFTableSize, want);
    EXPECT_EQ(0, std::memcmp(Palblock, want, kPalblockSize));
  }
}
