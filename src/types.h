// The basic types every part of the program shares: a byte of a file, and
// a 16-bit little-endian word of a file header.
#pragma once

#include <cstdint>

using byte = std::uint8_t;
using word = std::uint16_t;
