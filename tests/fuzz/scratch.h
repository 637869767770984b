// What the fuzz targets share: a scratch folder made once per process, plain
// whole-file reads and writes, and a way to stop on a broken property that is
// heard even when the converter's own messages are silenced.
#pragma once

#include <string>
#include <vector>

#include "pcx/pcx.h"

// Makes the scratch folder (in /dev/shm when there is one) and keeps a copy
// of standard error for fuzzFailed. Call once, from LLVMFuzzerInitialize.
// Aborts when the folder cannot be made.
void scratchInit();

// The path of `leaf` in the scratch folder. Never fails.
std::string scratchPath(const char* leaf);

// The names in the scratch folder, sorted. Aborts when it cannot be read.
std::vector<std::string> scratchLeaves();

// Replaces `path` with the `n` bytes at `data`. Aborts on any failure.
void writeFile(const std::string& path, const byte* data, std::size_t n);

// The whole of `path`. Aborts when it cannot be read.
std::vector<byte> readFile(const std::string& path);

// Reports `what` on the saved standard error and aborts, so that libFuzzer
// records the input as a crash.
[[noreturn]] void fuzzFailed(const std::string& what);
