// The two program-wide records every output file is made from, and the
// layout of that file.
//
// A PCX file as this program writes it (version 5, one 8-bit plane):
//
//   offset 0     128 bytes  header: the pcxHeader record below, little-endian
//   offset 128   variable   scan lines, top row first, each run-length encoded
//   end - 769    769 bytes  palette trailer: the marker 12, then 256 RGB triplets
//
// Header fields, in file order:
//   0 maker 10 | 1 version 5 | 2 code 1 (RLE) | 3 bpp 8
//   4 x1 0 | 6 y1 0 | 8 x2 width-1 | 10 y2 height-1 | 12 hres 150 | 14 vres 150
//   16 tripletData: palette entries 0..15 as RGB (48 bytes)
//   64 vmode 0 | 65 numPlanes 1 | 66 bpl (width rounded up to even, at most 32767)
//   68 paletteFlag 1 | 70 unusedData, 58 zero bytes
#pragma once

#include <cstddef>

#include "disk/disk.h"
#include "types.h"

constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kPalblockSize = 769;
constexpr byte kPaletteMarker = 12;  // opens a 256-colour PCX palette
// The largest scan line written. Some readers (netpbm) take the header's
// word as signed and reject 32768, which only width 32767 would need: its
// scan lines leave out the padding pixel instead.
constexpr int kMaxBpl = 32767;
constexpr std::size_t kKCFEntries = 160;
constexpr std::size_t kKCFTableSize = 2 * kKCFEntries;  // bytes of palette file read

struct pcxHeader {
  byte maker;
  byte version;
  byte code;
  byte bpp;
  word x1, y1, x2, y2;
  word hres, vres;
  byte tripletData[48];
  byte vmode;
  byte numPlanes;
  word bpl;
  word paletteFlag;
  byte unusedData[58];
};

// The header template: filled once by headerInit; each conversion sets x2,
// y2 and bpl before writing it.
extern pcxHeader PcxH;

// The palette trailer, filled once by readKCF and written verbatim at the end
// of every output file.
extern byte Palblock[kPalblockSize];

// Fills `block` from the raw palette table `raw` of `n` bytes; bytes the
// table does not reach (n < 320) count as zero. Never fails.
void paletteFromKCF(const byte* raw, std::size_t n, byte block[kPalblockSize]);

// Loads the palette file `name` into Palblock, warning when it is shorter
// or longer than the table; the file is left open in `in`, so that while `in` lives
// no output replaces it. Writes its own error line and returns 1 when the
// file cannot be opened or read; Palblock is then untouched.
int readKCF(const char* name, InFile& in);

// Fills every field of PcxH except x2, y2 and bpl. Must follow readKCF.
void headerInit();

// Sets the per-picture fields of PcxH for a cel of `width` (1..32767) and
// `height` (1..32767). Never fails.
void headerSetPicture(int width, int height);

// Lays `h` out as the 128 bytes of the file header, field by field. Never fails.
void packHeader(const pcxHeader& h, byte out[kHeaderSize]);
