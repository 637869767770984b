// Conversion of one cel picture into one PCX file.
//
// A cel file, as read:
//   offset 0  2 bytes  width in pixels, signed 16-bit little-endian, >= 1
//   offset 2  2 bytes  height in rows, signed 16-bit little-endian, >= 1
//   offset 4  rest     rows, top first, each (width + 1) / 2 bytes; two 4-bit
//                      pixels a byte, high nibble first; an odd width leaves
//                      a padding pixel in each row's last low nibble
#pragma once

#include "convert/output_window.h"
#include "disk/disk.h"
#include "pcx/pcx.h"
#include "rle/rle_fast.h"

constexpr int kCelHeaderSize = 4;

// Converts the cel file `in` into the PCX file `out`, which is replaced only
// once it is complete. Writes its own error line and returns 1 when the cel
// cannot be opened, read or understood, or the output cannot be written;
// `out` is then as it was. Warnings about short or long pixel data go out
// just before it returns 0, and `written` then says which file `out` is.
// `outNow`, when not null, is the file `out` names now: where that is an
// open input (the picture itself or the palette, under whatever name), the
// picture is refused with a line saying so once it is open, before it is
// read.
int convertCELPic(const char* in, const char* out, const FileId* outNow, FileId& written);
