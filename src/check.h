// QUILTER_CHECK(condition): invariants of the encoder and the output
// window, checked where the build asks for it (QUILTER_CHECKS, set for the
// sanitizer and fuzz builds) and compiled out otherwise, release builds
// included. A broken one names itself and aborts, which the sanitizers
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
#else
#define QUILTER_CHECK(condition) static_cast<void>(0)
#endif
