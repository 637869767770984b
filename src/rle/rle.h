// The scan-line encoder's reference: cel rows (two 4-bit pixels a byte,
// high nibble first) into PCX run-length encoded scan lines, one pixel
// value a byte, one pixel at a time. The fast encoder (rle_fast.h) gives
// the same bytes, and its checks compare them with these.
//
// Each run of n equal pixels of value v becomes
//   n == 1:       v                  (v < 0xC0, so no count byte is needed)
//   2 <= n <= 63: 0xC0 | n, then v
// Runs never cross a row, and the 63rd equal pixel closes a run at once.
#pragma once

#include <cstdint>

#include "types.h"

constexpr byte kRunFlag = 0xC0;  // top two bits mark a count byte
constexpr int kMaxRun = 63;

// Adds pixel `val` to the pending run of `count` pixels of `lastval`,
// emitting at `outpos` whatever the pixel completes. Never fails.
void RLEblock(std::int16_t& val, std::int16_t& lastval, long& writecount, std::int16_t& count,
              byte*& outpos);

// Shortens the encoded scan line of `n` bytes at `line` by its last pixel;
// returns its new length. Never fails.
long dropLastPixel(byte* line, long n);

// Encodes `rows` consecutive rows one pixel at a time, through RLEblock.
// Writes at most 2 * rows * linesize bytes, none past the count it returns.
// Never fails.
long encodeRowsReference(const byte* in, int linesize, long rows, byte* out);

// Whether the `n` bytes at `line` are the reference encoding of the row of
// `linesize` bytes at `row`: the fast encoder's checks (check.h) compare
// every row with it. When they differ, returns false, and in checks builds
// first shows the row and both encodings (check.h). Never fails.
bool encodesAsReference(const byte* row, int linesize, const byte* line, long n);

// Whether the `n` bytes at `got` are the reference encoding of pixels
// `from` to `to` (not included) of the row of `linesize` bytes at `row`,
// those pixels encoded through RLEblock as a row of their own: the bytes
// the row's encoding has for them when pixel from - 1 differs from pixel
// `from` (or from is 0) and pixel to - 1 from pixel `to` (or to is the
// row's end). When they differ, returns false, and in checks builds first
// shows `what` and `base` (the fast encoder's strategy and its strip), the
// row and both encodings (check.h). Never fails.
bool pixelsEncodeAsReference(const char* what, long base, const byte* row, int linesize, long from,
                             long to, const byte* got, long n);
