// A fixed amount of encoder work, for counting instructions under callgrind
// (bench/count): `encoder_count <build> <random|runs|equal> <width> <passes>`
// fills kPictures chunks of whole rows with the pattern, then encodes all of
// them `passes` times with the named build ("general" for the general path).
// Two runs that differ only in `passes` differ only in encoder work, so their
// instruction counts' difference over the pixels encoded is the cost a pixel,
// free of start-up and filling. `encoder_count list` prints the builds this
// host runs. Exits 1 with a message on a bad argument.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "rle/rle_fast.h"
#include "pictures.h"

namespace {
constexpr int kPictures = 8;

int usage() {
  std::fprintf(stderr, "usage: encoder_count <build> <random|runs|equal> <width> <passes>\n");
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  const EncoderBuild* builds = encoderBuilds(count);
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    std::printf("builds:");
    for (int k = 0; k < count; ++k) std::printf(" %s", builds[k].name);
    std::printf("\n");
    return 0;
  }
  if (argc != 5) return usage();
  Pattern pattern;
  if (!patternByName(argv[2], pattern)) return usage();
  const int width = std::atoi(argv[3]);
  const int passes = std::atoi(argv[4]);
  if (width < 1 || width > 32767 || passes < 0) return usage();

  long (*encode)(const byte*, int, long, byte*) = nullptr;
  if (std::strcmp(argv[1], "general") == 0) encode = encodeRowsReference;
  for (int k = 0; k < count; ++k)
    if (std::strcmp(argv[1], builds[k].name) == 0) encode = builds[k].encode;
  if (!encode) {
    std::fprintf(stderr, "encoder_count: no build %s on this host\n", argv[1]);
    return 1;
  }

  const int linesize = (width + 1) / 2;
  const long rows = kInChunk / linesize;
  const auto chunk = static_cast<std::size_t>(rows * linesize);
  // Padding and slack as encodeRows asks (rle_fast.h).
  std::vector<byte> in(chunk * kPictures + kEncodeInPadding), out(2 * chunk + kEncodeOutSlack);
  for (int c = 0; c < kPictures; ++c)
    fillPixels(pattern, static_cast<std::uint64_t>(c) + 1, in.data() + c * chunk, chunk);
  long written = 0;
  for (int p = 0; p < passes; ++p)
    for (int c = 0; c < kPictures; ++c)
      written += encode(in.data() + c * chunk, linesize, rows, out.data());
  // The pixels a pass encodes, so that the caller can divide.
  std::printf("%ld pixels a pass, %ld bytes out\n", static_cast<long>(2 * chunk * kPictures),
              written);
  return 0;
}
