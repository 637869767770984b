#pragma once

#include <string>

#include "disk/disk.h"

// The PCX name for the picture argument `in`: its directory part kept, the
// file-name part cut at its first '.' after any leading dots, then ".pcx".
// A file-name part without such a '.' keeps all of it. `windowsSeparators` also treats '\\' and ':' as
// ending the directory part. Never fails.
std::string outputName(const std::string& in, bool windowsSeparators = kWindowsPaths);
