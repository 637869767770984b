// Hidden temporary names that nobody else can guess, so that no name
// planted in a folder beforehand can stand in a run's way: each is
// ".quilter-", 16 hex digits and ".tmp", the digits a keyed hash
// (SipHash-2-4) of the name's serial under a key the system's random
// source gave once for the run. Seeing some names tells nothing of the key,
// nor of the names to come.
#pragma once

#include <cstddef>
#include <cstdint>

// ".quilter-" + 16 digits + ".tmp" and the ending zero.
constexpr std::size_t kTempNameSize = 30;

// SipHash-2-4 of the one 8-byte little-endian word `word` under `key`.
std::uint64_t sipHash(const std::uint64_t key[2], std::uint64_t word);

// Writes the name of serial `serial` under `key` into `name`, which has
// room for kTempNameSize bytes. Never fails.
void tempName(const std::uint64_t key[2], std::uint64_t serial, char* name);
