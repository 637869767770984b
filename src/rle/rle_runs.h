// How the fast encoder puts out one run: the bytes RLEblock (rle.h) gives a
// run of n equal pixels, from a table by n, as one 4-byte store. Included by
// the fast encoder's body (rle_strips.h) and its test, after
// QUILTER_STRIP_TARGET.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "rle/rle.h"

#ifndef QUILTER_STRIP_TARGET
#error "define QUILTER_STRIP_TARGET (the target attribute of the build) before including this"
#endif

namespace {
// Puts out `count` full runs of 63. Long runs are rare outside flat
// pictures; out of line, the common path stays small.
QUILTER_STRIP_TARGET [[gnu::noinline]] byte* putFullRuns(byte* o, byte v, long count) {
  for (; count > 0; --count) {
    o[0] = kRunFlag | kMaxRun;
    o[1] = v;
    o += 2;
  }
  return o;
}

// How a run of n < kShortRuns pixels is put out: the first `length` of four
// bytes made of `codes` with the run's value added at `spread` (a 1 in each
// byte that holds the value), in the host's byte order. For example n == 65
// is 0xFF v 0xC2 v: codes FF 00 C2 00, spread 00 01 00 01, length 4; n == 1
// is v: codes 0, spread 01 00 00 00, length 1.
struct RunForm {
  std::uint32_t codes;
  std::uint32_t spread;
  long length;
};
constexpr long kShortRuns = 2 * kMaxRun;  // at most one full run and a rest

// `b` as byte k of four in memory order.
constexpr std::uint32_t inByte(int k, std::uint32_t b) {
  return b << (8 * (std::endian::native == std::endian::little ? k : 3 - k));
}

constexpr std::array<RunForm, kShortRuns> makeRunForms() {
  std::array<RunForm, kShortRuns> forms{};  // n == 0: nothing
  for (long n = 1; n < kShortRuns; ++n) {
    RunForm& f = forms[static_cast<std::size_t>(n)];
    int k = 0;
    long rest = n;
    if (rest >= kMaxRun) {  // one full run first
      f.codes |= inByte(k++, kRunFlag | kMaxRun);
      f.spread |= inByte(k++, 1);
      rest -= kMaxRun;
    }
    if (rest >= 2) f.codes |= inByte(k++, static_cast<std::uint32_t>(kRunFlag | rest));
    if (rest >= 1) f.spread |= inByte(k++, 1);
    f.length = k;
  }
  return forms;
}
constexpr std::array<RunForm, kShortRuns> kRunForms = makeRunForms();

// Puts out a run of n pixels of `v` as RLEblock does: full runs of 63,
// then the rest; nothing for n == 0. Always stores 4 bytes where the rest
// starts, the bytes past its form being scratch for the caller's slack.
QUILTER_STRIP_TARGET [[gnu::always_inline]] inline byte* putRun(byte* o, byte v, long n) {
  QUILTER_CHECK(n >= 0 && v <= 0x0F);
  if (n >= kShortRuns) {
    const long count = (n - kMaxRun) / kMaxRun;  // leaves 63 to 125
    o = putFullRuns(o, v, count);
    n -= count * kMaxRun;
  }
  const RunForm& form = kRunForms[static_cast<std::size_t>(n)];
  const std::uint32_t bytes = form.codes + v * form.spread;
  std::memcpy(o, &bytes, 4);
  return o + form.length;
}
}  // namespace
