// The fast scan-line encoder: the same bytes as the reference one (rle.h),
// worked a strip of 64 pixels (32 cel bytes) at a time.
//
// Each strip gets a mask of which pixels equal their right-hand neighbour,
// with the host's vector instructions where it has them. Where no run is
// longer than two, the output is one byte a pixel (a pair is 0xC2 and the
// value), so the strip is a plain nibble-to-byte expansion; where few runs
// end, the runs are measured straight from the mask, and a strip where none
// ends costs the same as one where one or two do, without a branch. The
// body and its invariants are in rle_strips.h, the instruction-set back
// ends behind rle_backend.h, the builds in rle_builds.h.
#pragma once

#include "rle/rle.h"

// What encodeRows asks of its buffers: the input stays readable for
// kEncodeInPadding bytes past its last row (their values never matter), and
// the output has kEncodeOutSlack bytes past 2 * rows * linesize that it may
// fill with scratch. With them every strip reads and writes whole vectors,
// a row's last one too (rle_strips.h says why they are enough).
constexpr long kEncodeInPadding = 32;  // a strip's cel bytes
constexpr long kEncodeOutSlack = 64;   // a strip's pixels

// Encodes `rows` consecutive rows of `linesize` bytes at `in` into `out`
// and returns the count of encoded bytes, at most 2 * rows * linesize;
// bytes past the count, up to the slack's end, may be scratch. Uses the
// fastest build this host runs, encoderInUse(). Never fails.
long encodeRows(const byte* in, int linesize, long rows, byte* out);

// One build of the encoder: the same bytes, and the same contract, as
// encodeRows.
struct EncoderBuild {
  const char* name;  // "avx2", "sse2", "neon" or "portable" (plain C++, for any host)
  long (*encode)(const byte* in, int linesize, long rows, byte* out);
};

// The builds this host runs, fastest first, `count` of them; the portable
// one is always among them, so that it is tested everywhere. Never fails.
const EncoderBuild* encoderBuilds(int& count);

// The build encodeRows uses: the first of encoderBuilds. Never fails.
const EncoderBuild& encoderInUse();

// The strategies the fast encoder's body (rle_strips.h) encodes a strip by,
// in the order it tries them; named for its checks.
enum class StripStrategy {
  kTwoRunEnds,
  kSinglesAndPairs,
  kFourRunEnds,
  kOneLongRunInside,
  kMixedStrip,
};
constexpr int kStripStrategies = 5;
constexpr const char* kStripStrategyNames[kStripStrategies] = {
    "endFewRuns<2>", "encodeSinglesAndPairs", "endFewRuns<4>", "encodeOneLongRunInside",
    "encodeMixedStrip"};

#ifdef QUILTER_CHECKS
// Checks builds count the strips each strategy has encoded, in any build,
// since the start, and those passed over inside a long run, so that tests
// can show that their rows reach every path.
extern long stripsByStrategy[kStripStrategies];
extern long stripsPassedOver;
#endif
