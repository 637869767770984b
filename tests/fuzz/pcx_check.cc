#include "pcx_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kFullRun = 63;       // the longest run; only after one may the same value follow
constexpr byte kCountMark = 0xC0;  // a byte with both top bits set is a run count

std::string say(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void put16(byte* p, unsigned v) {
  p[0] = static_cast<byte>(v & 0xFF);
  p[1] = static_cast<byte>(v >> 8);
}
}  // namespace

void expectedPalblock(const byte* raw, std::size_t n, byte out[kPalblockSize]) {
  std::memset(out, 0, kPalblockSize);
  out[0] = 12;
  // Bytes past the end of a short file count as zero.
  auto at = [&](std::size_t i) -> byte { return i < n ? raw[i] : 0; };
  for (std::size_t k = 0; k < 160; ++k) {
    const byte first = at(2 * k), second = at(2 * k + 1);
    out[1 + 3 * k] = static_cast<byte>((first >> 4) * 16);     // red
    out[2 + 3 * k] = static_cast<byte>((second & 0x0F) * 16);  // green
    out[3 + 3 * k] = static_cast<byte>((first & 0x0F) * 16);   // blue
  }
}

// Pixel values a scan line holds: the width rounded up to even, except that
// width 32767 leaves out its padding pixel, as readers take bpl as signed.
namespace {
long scanLineLength(int width) { return width + width % 2 < 32767 ? width + width % 2 : 32767; }
}  // namespace

void expectedHeader(int width, int height, const byte palblock[kPalblockSize],
                    byte out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  out[0] = 10;  // maker
  out[1] = 5;   // version
  out[2] = 1;   // run-length encoded
  out[3] = 8;   // bits per pixel
  put16(out + 8, static_cast<unsigned>(width - 1));
  put16(out + 10, static_cast<unsigned>(height - 1));
  put16(out + 12, 150);
  put16(out + 14, 150);
  std::memcpy(out + 16, palblock + 1, 48);
  out[65] = 1;  // planes
  put16(out + 66, static_cast<unsigned>(scanLineLength(width)));
  put16(out + 68, 1);  // palette flag
}

std::string checkPCX(const byte* pcx, std::size_t n, int width, int height, const byte* data,
                     std::size_t size, const byte palblock[kPalblockSize]) {
  if (n < kHeaderSize + kPalblockSize) return say("file of %zu bytes", n);
  byte header[kHeaderSize];
  expectedHeader(width, height, palblock, header);
  for (std::size_t i = 0; i < kHeaderSize; ++i)
    if (pcx[i] != header[i]) return say("header byte %zu is %u, want %u", i, pcx[i], header[i]);

  const long bpl = scanLineLength(width);
  const std::size_t linesize = static_cast<std::size_t>((width + 1) / 2);
  auto pixel = [&](long x, long y) -> unsigned {
    std::size_t at = static_cast<std::size_t>(y) * linesize + static_cast<std::size_t>(x / 2);
    if (at >= size) return 0;
    return x % 2 == 0 ? data[at] >> 4 : data[at] & 0x0F;
  };

  const byte* p = pcx + kHeaderSize;
  const byte* end = pcx + n - kPalblockSize;
  for (long y = 0; y < height; ++y) {
    int lastValue = -1;
    long lastRun = 0;
    for (long x = 0; x < bpl;) {
      if (p == end) return say("scan line %ld ends at pixel %ld of %ld", y, x, bpl);
      byte value = *p++;
      long run = 1;
      if ((value & kCountMark) == kCountMark) {
        run = value & 0x3F;
        if (run < 2) return say("count byte %u at (%ld, %ld)", value, x, y);
        if (p == end) return say("run at (%ld, %ld) has no value", x, y);
        value = *p++;
      }
      if (x + run > bpl) return say("run of %ld at (%ld, %ld) crosses the scan line", run, x, y);
      if (value == lastValue && lastRun != kFullRun)
        return say("run of %ld at (%ld, %ld) continues a run of %ld", run, x, y, lastRun);
      for (long k = 0; k < run; ++k)
        if (value != pixel(x + k, y))
          return say("pixel (%ld, %ld) is %u, want %u", x + k, y, value, pixel(x + k, y));
      lastValue = value;
      lastRun = run;
      x += run;
    }
  }
  if (p != end) return say("%td bytes after the last scan line", end - p);
  for (std::size_t i = 0; i < kPalblockSize; ++i)
    if (end[i] != palblock[i]) return say("trailer byte %zu is %u, want %u", i, end[i], palblock[i]);
  return "";
}
