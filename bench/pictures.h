// Cel pixel data for the benchmarks, the same on every run and host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcx/pcx.h"

enum class Pattern {
  kRandom,    // every pixel drawn from all 16 values
  kRunHeavy,  // runs of 1 to 128 equal pixels, each run's value new
  kAllEqual,  // one value throughout
};

// Fills `n` cel bytes (2 * n pixels) at `out` with `pattern`; `seed` picks
// among the pictures of one pattern. Never fails.
void fillPixels(Pattern pattern, std::uint64_t seed, byte* out, std::size_t n);

// Looks a pattern up by name ("random", "runs", "equal"). Returns false for
// any other name.
bool patternByName(const char* name, Pattern& pattern);
