// The fast encoder's run forms (rle_runs.h), built as the portable build
// builds them, against the general encoder on every run length that
// matters: up to and past four full runs of 63.
#define QUILTER_STRIP_TARGET
#include "rle/rle_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rle/rle_test_support.h"

namespace {
using Bytes = std::vector<byte>;
constexpr byte kUnwritten = 0xEE;
constexpr long kLongest = 300;

// What the general encoder puts out for a run of n pixels of v: a row of
// them, one pixel of another value after when n is odd (its own last byte,
// then dropped).
Bytes generalRun(long n, byte v) {
  const byte other = v == 0 ? 1 : 0;
  std::vector<byte> px(static_cast<std::size_t>(n), v);
  if (n % 2 != 0) px.push_back(other);
  const Bytes row = pack(px);
  Bytes out(px.size() + 1);
  long count = encodeRowsReference(row.data(), static_cast<int>(row.size()), row.empty() ? 0 : 1,
                                 out.data());
  if (n % 2 != 0) --count;
  out.resize(static_cast<std::size_t>(count));
  return out;
}
}  // namespace

TEST(RunForms, EveryLengthAsTheGeneralEncoderPutsItOut) {
  for (byte v : {byte{0}, byte{5}, byte{15}}) {
    for (long n = 0; n <= kLongest; ++n) {
      const Bytes want = generalRun(n, v);
      const long size = static_cast<long>(want.size());
      const std::string what = "run of " + std::to_string(n) + " of " + std::to_string(v);
      // The run's bytes, then at most 4 bytes from where its last form
      // starts (scratch), nothing after.
      Bytes out(static_cast<std::size_t>(size + 8), kUnwritten);
      byte* end = putRun(out.data(), v, n);
      EXPECT_EQ(hex(out.data(), end - out.data()), hex(want.data(), size)) << what;
      for (long k = size + 4; k < size + 8; ++k)
        EXPECT_EQ(out[static_cast<std::size_t>(k)], kUnwritten) << what << ", byte " << k;
    }
  }
}
