// What a correct output file must hold, worked out from the inputs alone, and
// a strict reader that holds an output file to it. Written apart from the
// converter's code so that a fault there cannot hide itself here.
#pragma once

#include <cstddef>
#include <string>

#include "pcx/pcx.h"

// The palette trailer a palette file of `n` bytes at `raw` must give. Never fails.
void expectedPalblock(const byte* raw, std::size_t n, byte out[kPalblockSize]);

// The 128 header bytes of a picture of `width` by `height` whose palette
// trailer is `palblock`. Never fails.
void expectedHeader(int width, int height, const byte palblock[kPalblockSize],
                    byte out[kHeaderSize]);

// Checks that the `n` bytes at `pcx` are exactly the file for a cel of
// `width` by `height` (both >= 1) whose pixel data is the `size` bytes at
// `data` (fewer or more than the picture needs), converted with `palblock`:
// the header, exactly `height` scan lines in the encoder's run form that
// decode to the cel's pixels (missing ones 0), and the trailer. Returns ""
// when it is, otherwise what is wrong first.
std::string checkPCX(const byte* pcx, std::size_t n, int width, int height, const byte* data,
                     std::size_t size, const byte palblock[kPalblockSize]);
