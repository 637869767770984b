#include "convert/output_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "disk/test_support.h"

using namespace testing_disk;

namespace {
std::vector<long> writes;
long recordWrite(int fd, const void* buf, std::size_t n) {
  writes.push_back(static_cast<long>(n));
  return static_cast<long>(write(fd, buf, n));
}
}  // namespace

TEST(OutputWindow, WritesWholeBlocksInFileOrderAndTheRestLast) {
  ScratchDir scratch;
  std::mt19937 rng(7);
  // Chunk sizes: small ones, whole chunks, and a mix, so that blocks fill
  // at every point of a chunk and the spill past two blocks varies.
  const std::vector<std::vector<long>> runs = {
      std::vector<long>(40, kOutChunk),
      std::vector<long>(300, 517),
      {kOutChunk - 1, 1, kOutChunk, 0, kOutChunk, kOutChunk, kOutChunk, 3, kOutChunk, kOutChunk},
      [&] {
        std::vector<long> v;
        for (int i = 0; i < 200; ++i) v.push_back(static_cast<long>(rng() % (kOutChunk + 1)));
        return v;
      }(),
  };
  static byte buffer[kOutWindow];
  const byte trailer[] = {12, 1, 2, 3};
  for (const std::vector<long>& chunks : runs) {
    DiskOverride faults;
    disk.write = recordWrite;
    writes.clear();
    std::vector<byte> want;
    {
      OutFile out;
      InFile picture;
      ASSERT_EQ(createOutput(scratch.path("o").c_str(), picture, out), CreateResult::ok);
      OutputWindow w{buffer};
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        byte* space = windowSpace(w);
        // Room for a whole chunk, and the trailer after it, always.
        ASSERT_LE(space + kOutChunk + sizeof trailer, buffer + kOutWindow);
        for (long k = 0; k < chunks[i]; ++k) {
          space[k] = static_cast<byte>(i * 31 + k);
          want.push_back(space[k]);
        }
        windowTake(w, chunks[i]);
        const std::size_t before = writes.size();
        ASSERT_EQ(windowWriteBlock(w, out), 0);
        // A block is written as soon as one is whole, never two at once.
        EXPECT_LE(writes.size(), before + 1);
        EXPECT_LT(w.end - w.begin, kOutBlock);
      }
      ASSERT_EQ(windowWriteRest(w, out, trailer, sizeof trailer), 0);
      ASSERT_EQ(commitOutput(out), 0);
    }
    want.insert(want.end(), trailer, trailer + sizeof trailer);
    EXPECT_EQ(slurp(scratch.path("o")), want);
    ASSERT_FALSE(writes.empty());
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], kOutBlock) << i;
    EXPECT_LT(writes.back(), kOutBlock + static_cast<long>(sizeof trailer));
  }
}
