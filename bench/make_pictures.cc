// Writes the benchmark's inputs with the project's own formats:
//   make_pictures kcf <out.kcf>
//   make_pictures cel <random|runs|equal> <width> <height> <out.cel>
//   make_pictures cels <random|runs|equal> <width> <height> <count> <folder>
//   make_pictures ppm <palette.kcf> <in.cel> <out.ppm>   (same pixels, as RGB)
// Exits 1 with a message on any failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "pcx/pcx.h"
#include "pictures.h"

namespace {
constexpr int kLargestSide = 32767;
constexpr std::size_t kWriteBuffer = 1 << 20;

int fail(const std::string& what) {
  std::fprintf(stderr, "make_pictures: %s\n", what.c_str());
  return 1;
}

// An output file, closed when it goes out of scope; close() reports errors.
struct Out {
  std::FILE* f;
  // Written a megabyte at a time, as most programs write large files: the
  // page cache then keeps the file in large blocks, as it would any other.
  explicit Out(const std::string& name) : f(std::fopen(name.c_str(), "wb")) {
    // setvbuf has to come before any other operation on the stream; the null pointer leaves
    // allocating the buffer to the library.
    if (f) std::setvbuf(f, nullptr, _IOFBF, kWriteBuffer);
  }
  ~Out() {
    if (f) std::fclose(f);
  }
  // A copy would hold the same stream, and the second destructor would close it again.
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  bool write(const void* p, std::size_t n) { return std::fwrite(p, 1, n, f) == n; }
  // Call at most once, with f open. fclose writes out what is still buffered, so a full disk may
  // show only here, after every write() returned true. The stream is gone even on failure, so f is
  // cleared either way and the destructor leaves it alone.
  bool close() {
    int rc = std::fclose(f);
    f = nullptr;
    return rc == 0;
  }
};

// Accepts only a whole decimal number: "12x" stops at the x, and an empty string gives 0, below
// the range. The range is tested on the long, before narrowing can hide a large number. `value` is
// set even when the result is false.
bool side(const char* text, int& value) {
  char* end;
  long v = std::strtol(text, &end, 10);
  value = static_cast<int>(v);
  return *end == '\0' && v >= 1 && v <= kLargestSide;
}

// Returns 1 when the file cannot be written.
int writeCel(Pattern pattern, int width, int height, std::uint64_t seed, const std::string& name) {
  Out out(name);
  if (!out.f) return fail("cannot create " + name);
  // Each side takes two bytes, low byte first: width 320 (0x0140) is stored as 40 01.
  const byte head[kCelHeaderSize] = {static_cast<byte>(width), static_cast<byte>(width >> 8),
                                     static_cast<byte>(height), static_cast<byte>(height >> 8)};
  if (!out.write(head, sizeof head)) return fail("cannot write " + name);
  // Chunks of whole rows keep memory small for any size.
  const long linesize = (width + 1) / 2;
  // kInChunk must hold at least one row, up to 16384 bytes at width 32767; with zero rows a chunk
  // the loop below would never advance.
  const long chunkRows = kInChunk / linesize;
  std::vector<byte> chunk(static_cast<std::size_t>(chunkRows * linesize));
  for (long row = 0; row < height; row += chunkRows) {
    const long rows = height - row < chunkRows ? height - row : chunkRows;
    const auto n = static_cast<std::size_t>(rows * linesize);
    // Every chunk gets its own seed, from the picture's seed and its first row: seed 2 at row 100
    // gives 2000106. Rows stay below 1000003, so pictures with neighbouring seeds share none. The
    // pattern starts afresh at each chunk.
    fillPixels(pattern, seed * 1000003 + static_cast<std::uint64_t>(row), chunk.data(), n);
    if (!out.write(chunk.data(), n)) return fail("cannot write " + name);
  }
  return out.close() ? 0 : fail("cannot write " + name);
}

int writeKCF(const std::string& name) {
  Out out(name);
  if (!out.f) return fail("cannot create " + name);
  // 7 and 11 are odd, so each channel takes all 16 levels within 16 entries, after which the
  // colours repeat. Entry 1 has r 1, g 10 and b 0, stored as 10 0A.
  for (unsigned k = 0; k < kKCFEntries; ++k) {
    const unsigned r = k % 16, g = (k * 7 + 3) % 16, b = (k * 11 + 5) % 16;
    const byte entry[2] = {static_cast<byte>(r << 4 | b), static_cast<byte>(g)};
    if (!out.write(entry, sizeof entry)) return fail("cannot write " + name);
  }
  return out.close() ? 0 : fail("cannot write " + name);
}

int writePPM(const std::string& kcf, const std::string& cel, const std::string& name) {
  std::FILE* pal = std::fopen(kcf.c_str(), "rb");
  if (!pal) return fail("cannot open " + kcf);
  byte raw[kKCFTableSize];
  std::size_t got = std::fread(raw, 1, sizeof raw, pal);
  std::fclose(pal);
  byte block[kPalblockSize];
  // `got` goes along because a short file leaves the end of `raw` unset.
  paletteFromKCF(raw, got, block);

  std::FILE* in = std::fopen(cel.c_str(), "rb");
  if (!in) return fail("cannot open " + cel);
  byte head[kCelHeaderSize];
  if (std::fread(head, 1, sizeof head, in) != sizeof head) {
    std::fclose(in);
    return fail("cannot read " + cel);
  }
  const int width = head[0] | head[1] << 8, height = head[2] | head[3] << 8;
  Out out(name);
  if (!out.f) {
    std::fclose(in);
    return fail("cannot create " + name);
  }
  std::string magic = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  bool ok = out.write(magic.data(), magic.size());
  // An odd width rounds up: 5 pixels take 3 bytes, and the last low nibble is read from the file
  // but never shown.
  const std::size_t linesize = static_cast<std::size_t>(width + 1) / 2;
  std::vector<byte> row(linesize), rgb(3 * static_cast<std::size_t>(width));
  for (int y = 0; ok && y < height; ++y) {
    ok = std::fread(row.data(), 1, linesize, in) == linesize;
    for (int x = 0; ok && x < width; ++x) {
      const byte b = row[static_cast<std::size_t>(x / 2)];
      // The left pixel of a pair is the high nibble: 0x12 gives colour 1, then 2.
      const int v = x % 2 ? b & 0x0F : b >> 4;
      // The colour triples start after one leading byte of the block, so colour 2 has its red at
      // block[7].
      for (int c = 0; c < 3; ++c) rgb[static_cast<std::size_t>(3 * x + c)] = block[1 + 3 * v + c];
    }
    ok = ok && out.write(rgb.data(), rgb.size());
  }
  std::fclose(in);
  // After a failed read or write, close() is skipped and the destructor closes the output, which
  // stays behind incomplete.
  if (!ok || !out.close()) return fail("cannot convert " + cel + " to " + name);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  Pattern pattern;
  int width, height;
  if (what == "kcf" && argc == 3) return writeKCF(argv[2]);
  if (what == "ppm" && argc == 5) return writePPM(argv[2], argv[3], argv[4]);
  if ((what == "cel" && argc == 6) || (what == "cels" && argc == 7)) {
    if (!patternByName(argv[2], pattern)) return fail(std::string("unknown pattern ") + argv[2]);
    if (!side(argv[3], width) || !side(argv[4], height)) return fail("sides must be 1..32767");
    if (what == "cel") return writeCel(pattern, width, height, 1, argv[5]);
    const long count = std::strtol(argv[5], nullptr, 10);
    for (long k = 0; k < count; ++k) {
      char leaf[32];
      // Five digits keep the names in numeric order up to c99999; the buffer has room for any long
      // that is not negative.
      std::snprintf(leaf, sizeof leaf, "/c%05ld.cel", k);
      // Seeds start at 1, so the first picture equals the one `cel` writes for the same pattern
      // and sides. A failure ends the run but keeps the pictures already written.
      if (writeCel(pattern, width, height, static_cast<std::uint64_t>(k) + 1,
                   argv[6] + std::string(leaf)) != 0)
        return 1;
    }
    return 0;
  }
  return fail(
      "usage: kcf <out> | cel <pattern> <w> <h> <out> | cels <pattern> <w> <h> <count> <folder> | "
      "ppm <kcf> <cel> <out>");
}
