/*
 * Passes encoded chunks through the window to the file: each windowTake needs a windowWriteBlock
 * after it, since only that call brings the waiting bytes back under a block, and windowWriteRest
 * comes last.
 */
#include "convert/output_window.h"

#include <cstring>

#include "check.h"

void windowTake(OutputWindow& w, long n) {
  QUILTER_CHECK(w.end - w.begin < kOutBlock && n <= kOutChunk);
  w.end += n;
}

int windowWriteBlock(OutputWindow& w, OutFile& out) {
  if (w.end - w.begin < kOutBlock) return 0;
  if (writeAll(out, w.bytes + w.begin, static_cast<std::size_t>(kOutBlock)) != 0) return 1;
  w.begin += kOutBlock;
  if (w.begin == 2 * kOutBlock) {
    // The spill is shorter than a chunk, so source and destination cannot overlap.
    std::memcpy(w.bytes, w.bytes + w.begin, static_cast<std::size_t>(w.end - w.begin));
    w.end -= w.begin;
    w.begin = 0;
  }
  QUILTER_CHECK(w.end - w.begin < kOutBlock);
  return 0;
}

int windowWriteRest(OutputWindow& w, OutFile& out, const byte* trailer, std::size_t n) {
  QUILTER_CHECK(w.end + static_cast<long>(n) <= kOutWindow);
  std::memcpy(w.bytes + w.end, trailer, n);
  w.end += static_cast<long>(n);
  return writeAll(out, w.bytes + w.begin, static_cast<std::size_t>(w.end - w.begin));
}
