#pragma once

#include <cstddef>
#include <string>

// Whether names here also end their directory part at '\\' and ':'.
#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// Length of the directory part of `path`: up to and including the last '/',
// and with `windowsSeparators` also the last '\\' or ':'. 0 when it has none.
// Never fails.
std::size_t dirPartLength(const std::string& path, bool windowsSeparators);

// The PCX name for the picture argument `in`: its directory part kept, the
// file-name part cut at its first '.' after any leading dots, then ".pcx".
// A file-name part without such a '.' keeps all of it. `windowsSeparators` also treats '\\' and ':' as
// ending the directory part. Never fails.
std::string outputName(const std::string& in, bool windowsSeparators = kWindowsPaths);
