// MB/s of cel data through the fast and the general scan-line encoder, on
// chunks of whole rows as the converter reads them. Names read
// encoder/pattern/width; "bytes_per_second" is cel data in, "out/in" the
// encoded size over the cel data.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "convert/convert.h"
#include "rle/rle_fast.h"
#include "pictures.h"

namespace {
using Encoder = long (*)(const byte* in, int linesize, long rows, byte* out);

// Each iteration encodes the next of kChunks different chunks: one chunk
// encoded over and over lets the branch predictor learn its runs, which no
// real picture allows.
constexpr int kChunks = 512;

void encodeChunk(benchmark::State& state, Encoder encode, Pattern pattern, int width) {
  const int linesize = (width + 1) / 2;
  const long rows = kInChunk / linesize;
  const auto chunk = static_cast<std::size_t>(rows * linesize);
  // Padding and slack as encodeRows asks (rle_fast.h).
  std::vector<byte> in(chunk * kChunks + kEncodeInPadding);
  std::vector<byte> out(2 * chunk + kEncodeOutSlack);
  for (int c = 0; c < kChunks; ++c)
    fillPixels(pattern, static_cast<std::uint64_t>(c) + 1, in.data() + c * chunk, chunk);
  long written = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    written += encode(in.data() + next * chunk, linesize, rows, out.data());
    next = (next + 1) % kChunks;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(written);
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(chunk));
  state.counters["out/in"] =
      static_cast<double>(written) / static_cast<double>(iterations) / static_cast<double>(chunk);
}
}  // namespace

int main(int argc, char** argv) {
  // Every build this host runs (the first is what the converter uses), then
  // the general path.
  int count = 0;
  const EncoderBuild* builds = encoderBuilds(count);
  std::vector<EncoderBuild> encoders(builds, builds + count);
  encoders.push_back({"general", encodeRowsReference});
  struct {
    const char* name;
    Pattern pattern;
  } patterns[] = {
      {"random", Pattern::kRandom}, {"runs", Pattern::kRunHeavy}, {"equal", Pattern::kAllEqual}};
  const int widths[] = {64, 320, 4096, 32767};
  // Pattern and width outermost, so each case's encoders print side by side.
  for (const auto& p : patterns)
    for (int w : widths)
      for (const auto& e : encoders) {
        std::string name = std::string(e.name) + "/" + p.name + "/" + std::to_string(w);
        benchmark::RegisterBenchmark(name.c_str(), encodeChunk, e.encode, p.pattern, w);
      }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
