// What the encoder tests share: rows of pixel values packed as a cel holds
// them, and bytes in hex for the messages of a failing test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "types.h"

// Packs pixel values (0..15, one a byte) two a byte, high nibble first; the
// count must be even.
inline std::vector<byte> pack(const std::vector<byte>& px) {
  std::vector<byte> b(px.size() / 2);
  for (std::size_t k = 0; k < b.size(); ++k)
    b[k] = static_cast<byte>(px[2 * k] << 4 | px[2 * k + 1]);
  return b;
}

// The n bytes at p as "0A C2 ... ".
inline std::string hex(const byte* p, long n) {
  std::string s;
  char buf[4];
  for (long k = 0; k < n; ++k) {
    std::snprintf(buf, sizeof buf, "%02X ", p[k]);
    s += buf;
  }
  return s;
}

inline std::string hex(const std::vector<byte>& v) {
  return hex(v.data(), static_cast<long>(v.size()));
}
