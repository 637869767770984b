// QUILTER_CHECK(condition): invariants of the encoder and the output
// window, checked where the build asks for it (QUILTER_CHECKS, the CMake
// option of that name, on in the sanitizer and fuzz builds; the encoder's
// unit tests run once more with it in every test build) and compiled out
// otherwise, release builds included. A broken one names itself and aborts, which the sanitizers
// and libFuzzer report as a crash.
#pragma once

#ifdef QUILTER_CHECKS
#include <cstdio>
#include <cstdlib>
#define QUILTER_CHECK(condition)                                                             \
  ((condition) ? static_cast<void>(0)                                                       \
               : (std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                               #condition),                                                 \
                  std::abort()))
// What a check about to break shows of bytes that differ: `what` differs,
// then the `rowN` bytes of the row at `row` it came from, the `wantN`
// bytes expected and the `gotN` got, in hex.
inline void checkShowDifference(const char* what, const unsigned char* row, long rowN,
                                const unsigned char* want, long wantN, const unsigned char* got,
                                long gotN) {
  std::fprintf(stderr, "%s: not the reference encoder's bytes\n", what);
  const struct {
    const char* label;
    const unsigned char* p;
    long n;
  } shown[] = {{"row:", row, rowN}, {"expected:", want, wantN}, {"got:", got, gotN}};
  for (const auto& s : shown) {
    std::fprintf(stderr, "  %-9s", s.label);
    for (long k = 0; k < s.n; ++k) std::fprintf(stderr, " %02X", s.p[k]);
    std::fprintf(stderr, "\n");
  }
}
#else
#define QUILTER_CHECK(condition) static_cast<void>(0)
#endif

// QUILTER_ORACLE marks a function that checks serve as an oracle for (the
// general encoder, which the fast one is compared with): left out of the
// fuzzers' coverage, so that they steer by the code under test alone and
// skip a callback on each of its comparisons.
#if defined(__clang__)
#define QUILTER_ORACLE __attribute__((no_sanitize("coverage", "address")))
#else
#define QUILTER_ORACLE
#endif
