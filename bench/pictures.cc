/*
 * Generates repeatable cel bytes, two pixels to a byte with the left one in the high nibble.
 * Callers turn a name into a Pattern, then pass it with a seed to fillPixels, which starts a new
 * generator on each call. No state outlives a call, so equal arguments give equal pictures.
 */
#include "pictures.h"

#include <cstring>

namespace {
constexpr int kLongestRun = 128;

// xorshift64*: plenty for test pictures, and the same everywhere.
struct Rng {
  // Must not be zero: the shifts would then yield zero forever.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
};
}  // namespace

void fillPixels(Pattern pattern, std::uint64_t seed, byte* out, std::size_t n) {
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  switch (pattern) {
    case Pattern::kRandom:
      for (std::size_t k = 0; k < n; k += 8) {
        std::uint64_t w = rng.next();
        std::memcpy(out + k, &w, n - k < 8 ? n - k : 8);
      }
      break;
    case Pattern::kAllEqual:
      std::memset(out, 0x77, n);
      break;
    case Pattern::kRunHeavy: {
      unsigned value = 0, left = 0;
      for (std::size_t k = 0; k < 2 * n; ++k) {
        if (left == 0) {
          // Adds 1 to 15 modulo 16: after 5 come 6 to 15 or 0 to 4.
          value =
              (value + 1 + static_cast<unsigned>(rng.next() % 15)) % 16;  // never the last value
          left = 1 + static_cast<unsigned>(rng.next() % kLongestRun);
        }
        --left;
        if (k % 2 == 0) {
          // Assigning clears the old byte, so the odd pixel can be ORed in.
          out[k / 2] = static_cast<byte>(value << 4);
        } else {
          out[k / 2] = static_cast<byte>(out[k / 2] | value);
        }
      }
      break;
    }
  }
}

bool patternByName(const char* name, Pattern& pattern) {
  if (std::strcmp(name, "random") == 0) {
    pattern = Pattern::kRandom;
  } else if (std::strcmp(name, "runs") == 0) {
    pattern = Pattern::kRunHeavy;
  } else if (std::strcmp(name, "equal") == 0) {
    pattern = Pattern::kAllEqual;
  } else {
    return false;
  }
  return true;
}
