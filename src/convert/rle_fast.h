// The fast scan-line encoder: the same bytes as the general one (rle.h),
// worked 64 pixels (32 cel bytes) at a time.
//
// Each word of 64 pixels gets a mask of which pixels equal their right-hand
// neighbour, with SSE2 or, where the host has it, AVX2. Where no run is
// longer than two, the output is one byte a pixel (a pair is 0xC2 and the
// value), so the word is a plain nibble-to-byte expansion; where few runs
// end, the runs are measured straight from the mask, and a word where none
// ends costs the same as one where one or two do, without a branch.
#pragma once

#include "convert/rle.h"

// Encodes `rows` consecutive rows of `linesize` bytes at `in` into `out`
// and returns the count of encoded bytes. Writes nothing at or past
// out + 2 * rows * linesize, but may leave scratch bytes between the count
// and that limit. Uses the fastest build this host runs. Never fails.
long encodeRows(const byte* in, int linesize, long rows, byte* out);

// One build of the encoder: the same bytes, and the same contract, as
// encodeRows.
struct EncoderBuild {
  const char* name;  // "avx2", "sse2" or "portable" (plain C++, for any host)
  long (*encode)(const byte* in, int linesize, long rows, byte* out);
};

// The builds this host runs, fastest first, `count` of them; the portable
// one is always among them, so that it is tested everywhere. Never fails.
const EncoderBuild* encoderBuilds(int& count);
