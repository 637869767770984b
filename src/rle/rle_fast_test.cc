#include "rle/rle_fast.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "rle/rle_test_support.h"

// The fast encoders against the general, pixel-at-a-time one, on rows made
// to hit every strip alignment, run length and row end the fast paths treat
// differently. Any difference fails with the row that gave it.

namespace {
using Bytes = std::vector<byte>;
using Pixels = std::vector<byte>;  // one pixel value 0..15 a byte

// `capacity` usable bytes that end right at an inaccessible page; end(n)
// gives room for n bytes so placed that any read or write past them crashes
// the test.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t capacity) {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
#else
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    usable_ = (capacity + page - 1) / page * page;
    mapped_ = usable_ + page;
#ifdef _WIN32
    base_ = static_cast<byte*>(
        VirtualAlloc(nullptr, mapped_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old;
    if (base_ && !VirtualProtect(base_ + usable_, page, PAGE_NOACCESS, &old)) base_ = nullptr;
#else
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<byte*>(p);
    if (base_ && mprotect(base_ + usable_, page, PROT_NONE) != 0) base_ = nullptr;
#endif
  }
  ~GuardedBuffer() {
#ifdef _WIN32
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_) munmap(base_, mapped_);
#endif
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Null when the buffer could not be made or is too small.
  byte* end(std::size_t n) { return base_ && n <= usable_ ? base_ + usable_ - n : nullptr; }

 private:
  byte* base_ = nullptr;
  std::size_t usable_ = 0;
  std::size_t mapped_ = 0;
};

constexpr std::size_t kLargestInput = 8 * 16384;  // the largest case below

// Encodes `data` as rows of `linesize` with every fast encoder and compares
// each with the general encoder's bytes; on a difference, names the first
// row that differs.
testing::AssertionResult sameAsGeneral(const Bytes& data, int linesize, const std::string& what) {
  const long rows = static_cast<long>(data.size()) / linesize;
  // The general encoder too reads its input where a read past the last row
  // crashes.
  static GuardedBuffer generalIn(kLargestInput);
  byte* general = generalIn.end(data.size());
  if (!general) return testing::AssertionFailure() << "no room for " << data.size() << " bytes";
  std::copy(data.begin(), data.end(), general);
  Bytes want(2 * data.size());
  want.resize(static_cast<std::size_t>(encodeRowsReference(general, linesize, rows, want.data())));

  int builds = 0;
  const EncoderBuild* build = encoderBuilds(builds);
  for (const EncoderBuild& fast : std::span(build, static_cast<std::size_t>(builds))) {
    // The padding and the slack the contract grants, and not a byte more:
    // the guard page follows each. The padding continues the last row's
    // last pixel, so that a mask pairing it across the row's end shows.
    static GuardedBuffer inBuffer(kLargestInput + kEncodeInPadding),
        outBuffer(2 * kLargestInput + kEncodeOutSlack);
    byte* in = inBuffer.end(data.size() + kEncodeInPadding);
    byte* out = outBuffer.end(2 * data.size() + kEncodeOutSlack);
    if (!in || !out)
      return testing::AssertionFailure() << "no room for " << data.size() << " bytes";
    std::copy(data.begin(), data.end(), in);
    std::fill(in + data.size(), in + data.size() + kEncodeInPadding, data.back());
    const long got = fast.encode(in, linesize, rows, out);
    if (got == static_cast<long>(want.size()) && std::equal(want.begin(), want.end(), out))
      continue;

    // Row by row, to show the one that went wrong.
    long at = 0;
    for (long r = 0; r < rows; ++r) {
      const byte* row = data.data() + r * linesize;
      Bytes line(2 * static_cast<std::size_t>(linesize));
      const long n = encodeRowsReference(row, linesize, 1, line.data());
      const bool inside = at + n <= got;
      if (!inside || !std::equal(line.begin(), line.begin() + n, out + at)) {
        const long shown = std::min<long>(std::max<long>(got - at, 0), 2 * linesize);
        return testing::AssertionFailure()
               << fast.name << ", " << what << ", linesize " << linesize << ", row " << r << " of "
               << rows << "\n  row:      " << hex(row, linesize)
               << "\n  expected: " << hex(line.data(), n)
               << "\n  got:      " << hex(out + at, shown);
      }
      at += n;
    }
    return testing::AssertionFailure() << fast.name << ", " << what << ", linesize " << linesize
                                       << ": count " << got << ", expected " << want.size();
  }
  return testing::AssertionSuccess();
}

// A pixel differing from `a` and from `b`, chosen by `k` so stretches vary.
byte differentFrom(byte a, byte b, unsigned k) {
  for (byte v = static_cast<byte>(k % 16);; v = static_cast<byte>((v + 1) % 16))
    if (v != a && v != b) return v;
}

// `n` pixels: `lead` pixels in runs of `around` (1: single pixels, 2:
// pairs), then a run of `length` pixels of one value, then such runs again;
// no run around it has its value, so it is exactly `length` long.
Pixels runAt(std::size_t n, std::size_t lead, std::size_t length, unsigned salt,
             std::size_t around = 1) {
  Pixels px;
  const byte v = static_cast<byte>(salt % 16);
  byte fill = 0;
  std::size_t left = 0;  // pixels left of the run of `fill`
  for (std::size_t k = 0; k < n; ++k) {
    if (k >= lead && k < lead + length) {
      px.push_back(v);
      left = 0;
      continue;
    }
    if (left == 0) {
      fill = differentFrom(px.empty() ? 16 : px.back(), v, static_cast<unsigned>(k * 7 + salt));
      left = around;
    }
    px.push_back(fill);
    --left;
  }
  return px;
}
}  // namespace

TEST(FastEncoder, TheFirstBuildIsInUseAndThePortableOneIsAlwaysCompared) {
  // Every build in encoderBuilds is compared by the tests below; the
  // portable one must be among them on every host, and encodeRows uses the
  // first. Which builds a processor gets is checked where the processor is
  // set by the test, not read from it: under qemu with and without AVX2,
  // QUILTER_EXPECT_ENCODER naming the build that must be in use.
  int count = 0;
  const EncoderBuild* builds = encoderBuilds(count);
  ASSERT_GE(count, 1);
  std::vector<std::string> names;
  for (int k = 0; k < count; ++k) names.push_back(builds[k].name);
  EXPECT_EQ(names.back(), "portable");
  std::vector<std::string> unique = names;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "a build listed twice";
  EXPECT_EQ(encoderInUse().encode, builds[0].encode);
  EXPECT_EQ(std::string(encoderInUse().name), names.front());
  if (const char* expected = std::getenv("QUILTER_EXPECT_ENCODER")) {
    EXPECT_EQ(std::string(encoderInUse().name), expected);
  }
}

TEST(FastEncoder, MatchesGeneralOnRandomRowsOfEveryWidth) {
  std::mt19937 rng(1234);
  // Pixel sources: any value; two values (many short runs); runs of random
  // length; one value throughout; no equal neighbours at all.
  struct Source {
    const char* what;
    int values;      // how many pixel values are drawn from
    int longestRun;  // runs are 1..longestRun pixels
  } sources[] = {
      {"random pixels", 16, 1}, {"two values", 2, 1}, {"short runs", 16, 8},
      {"long runs", 16, 200},   {"one value", 1, 1},
  };
  for (int width = 1; width <= 300; ++width) {
    const int linesize = (width + 1) / 2;
    for (const Source& s : sources) {
      for (long rows : {1L, 3L}) {
        Pixels px;
        while (px.size() < static_cast<std::size_t>(2 * linesize * rows)) {
          const byte v = static_cast<byte>(rng() % static_cast<unsigned>(s.values));
          const std::size_t len = 1 + rng() % static_cast<unsigned>(s.longestRun);
          px.insert(px.end(), len, v);
        }
        px.resize(static_cast<std::size_t>(2 * linesize * rows));
        ASSERT_TRUE(sameAsGeneral(pack(px), linesize,
                                  std::string(s.what) + ", width " + std::to_string(width)));
      }
    }
    // Alternating values: every pixel single, the expansion alone.
    Pixels alt;
    for (int k = 0; k < 2 * linesize; ++k) alt.push_back(static_cast<byte>(k % 2 ? 3 : 12));
    ASSERT_TRUE(sameAsGeneral(pack(alt), linesize, "alternating, width " + std::to_string(width)));
  }
}

TEST(FastEncoder, MatchesGeneralOnRunsOfEveryLengthAndAlignment) {
  // Run lengths at the 63-pixel split and near half a strip, and runs long
  // enough that the strips they fill are passed over; lead lengths put the
  // run's start on high nibbles and on low ones.
  const std::size_t lengths[] = {2,   3,   30,  31,  32,  33,  61,  62,  63,  64,  65,  125,
                                 126, 127, 128, 129, 189, 190, 191, 192, 193, 255, 256, 257};
  for (int width = 1; width <= 300; ++width) {
    const int linesize = (width + 1) / 2;
    const auto n = static_cast<std::size_t>(2 * linesize);
    for (std::size_t length : lengths) {
      for (std::size_t lead = 0; lead <= 33 && lead < n; ++lead) {
        const auto salt = static_cast<unsigned>(lead + length + static_cast<std::size_t>(width));
        Bytes data = pack(runAt(n, lead, length, salt));
        ASSERT_TRUE(sameAsGeneral(
            data, linesize, "run of " + std::to_string(length) + " after " + std::to_string(lead)));
        // The same row ending just before a run of the same value in the next
        // row: runs must not cross rows.
        Pixels two = runAt(n, lead, length, salt);
        Pixels next = runAt(n, 0, length, salt);
        two.insert(two.end(), next.begin(), next.end());
        ASSERT_TRUE(sameAsGeneral(
            pack(two), linesize,
            "two rows, run of " + std::to_string(length) + " after " + std::to_string(lead)));
      }
    }
  }
}

TEST(FastEncoder, MatchesGeneralOnLongRowsAndManyRows) {
  std::mt19937 rng(99);
  // Runs of the lengths that matter most, in random order and values, over
  // wide rows and chunks of many rows like those the converter encodes.
  const std::size_t lengths[] = {1, 1, 1, 2, 62, 63, 64, 126, 127, 128, 1000};
  for (int linesize : {150, 1000, 2048, 16384}) {
    for (long rows : {1L, 8L}) {
      Pixels px;
      while (px.size() < static_cast<std::size_t>(2 * linesize * rows)) {
        const std::size_t len = lengths[rng() % std::size(lengths)];
        px.insert(px.end(), len, static_cast<byte>(rng() % 16));
      }
      px.resize(static_cast<std::size_t>(2 * linesize * rows));
      ASSERT_TRUE(
          sameAsGeneral(pack(px), linesize, "mixed runs, " + std::to_string(rows) + " rows"));
      Bytes random(static_cast<std::size_t>(linesize * rows));
      for (byte& b : random) b = static_cast<byte>(rng());
      ASSERT_TRUE(
          sameAsGeneral(random, linesize, "random bytes, " + std::to_string(rows) + " rows"));
    }
  }
}

TEST(FastEncoder, MatchesGeneralOnRunsAcrossStripEnds) {
  // A run starting on each pixel of the first two strips (so on every
  // offset 0-63, with the run under way from a strip before or not) and
  // ending on the first, second, last-but-one and last pixels of the strip
  // one, two or three strips on, or at the row's end: among them the single
  // pixels then a run of 66 from pixel 63 of width 192. Singles or pairs
  // around it, so that pairs meet it at strip ends too. Widths whose last
  // strip is whole (192, 256, 320) and partial; one row, where the last
  // strip's mask reads the padding, and two, where the first row's reads
  // the next row.
  const long strip = 64;
  const long ends[] = {0, 1, 2, strip - 2, strip - 1};
  for (long width : {192L, 256L, 320L, 190L, 250L, 300L}) {
    const int linesize = static_cast<int>(width / 2);
    for (long lead = 0; lead < 2 * strip; ++lead) {
      for (long crossed = 1; crossed <= 3; ++crossed) {
        for (long end : ends) {
          const long last = std::min((lead / strip + crossed) * strip + end, width - 1);
          const auto length = static_cast<std::size_t>(last - lead + 1);
          for (std::size_t around : {1, 2}) {
            const auto salt = static_cast<unsigned>(lead * 3 + crossed + end);
            Pixels px = runAt(static_cast<std::size_t>(width), static_cast<std::size_t>(lead),
                              length, salt, around);
            const std::string what = "width " + std::to_string(width) + ", run of " +
                                     std::to_string(length) + " from pixel " +
                                     std::to_string(lead) + (around == 2 ? ", pairs" : "");
            ASSERT_TRUE(sameAsGeneral(pack(px), linesize, what));
            Pixels two = px;
            two.insert(two.end(), px.begin(), px.end());
            ASSERT_TRUE(sameAsGeneral(pack(two), linesize, what + ", two rows"));
          }
        }
      }
    }
  }
}

TEST(FastEncoder, EveryStrategyIsReachedByEveryBuild) {
#ifndef QUILTER_CHECKS
  GTEST_SKIP() << "strategies are counted in checks builds (quilter_encoder_checked_tests)";
#else
  // A row of four strips made for each strategy (rle_strips.h), encoded by
  // each build: the strategy must encode a strip of it. A strategy no test
  // row reaches, one whose test can never hold, say, gives the same bytes
  // through the next and would fail nothing else; so would strips of a long
  // run that are never passed over.
  constexpr std::size_t n = 256;
  auto runs = [](std::initializer_list<std::size_t> lengths) {
    Pixels px;
    byte v = 0;
    while (px.size() < n)
      for (std::size_t length : lengths) {
        px.insert(px.end(), length, v);
        v = static_cast<byte>((v + 5) % 16);
      }
    px.resize(n);
    return px;
  };
  struct Case {
    StripStrategy strategy;
    Pixels row;
  } cases[] = {
      {StripStrategy::kTwoRunEnds, Pixels(n, 7)},
      {StripStrategy::kSinglesAndPairs, runs({1, 2, 1, 1, 2})},
      {StripStrategy::kFourRunEnds, runs({20, 20, 24})},
      {StripStrategy::kOneLongRunInside, runAt(n, 10, 5, 3)},
      {StripStrategy::kMixedStrip, runs({1, 3, 1, 1, 4, 2})},
  };
  int builds = 0;
  const EncoderBuild* build = encoderBuilds(builds);
  for (const EncoderBuild& fast : std::span(build, static_cast<std::size_t>(builds))) {
    for (const Case& c : cases) {
      const Bytes data = pack(c.row);
      Bytes in = data, out(2 * data.size() + kEncodeOutSlack);
      in.resize(data.size() + kEncodeInPadding);
      std::fill(std::begin(stripsByStrategy), std::end(stripsByStrategy), 0);
      fast.encode(in.data(), static_cast<int>(data.size()), 1, out.data());
      const int k = static_cast<int>(c.strategy);
      EXPECT_GT(stripsByStrategy[k], 0)
          << fast.name << ": " << kStripStrategyNames[k] << " never chosen for row " << hex(data);
    }
    // A run that has filled two strips passes over the strips it fills
    // after them: here the third of four.
    stripsPassedOver = 0;
    const Bytes flat = pack(Pixels(n, 7));
    Bytes in = flat, out(2 * flat.size() + kEncodeOutSlack);
    in.resize(flat.size() + kEncodeInPadding);
    fast.encode(in.data(), static_cast<int>(flat.size()), 1, out.data());
    EXPECT_EQ(stripsPassedOver, 1) << fast.name << ": strips passed over in a flat row";
  }
#endif
}
