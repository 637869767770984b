#include "pcx/pcx.h"

#include <cstring>

#include "disk/disk.h"
#include "messages.h"

pcxHeader PcxH;
byte Palblock[kPalblockSize];

void paletteFromKCF(const byte* raw, std::size_t n, byte block[kPalblockSize]) {
  // A short table reads as if padded with zero bytes: an entry cut after
  // its first byte keeps that byte's red and blue.
  byte table[kKCFTableSize] = {};
  std::memcpy(table, raw, n < kKCFTableSize ? n : kKCFTableSize);
  std::memset(block, 0, kPalblockSize);
  block[0] = kPaletteMarker;
  // Entry layout: first byte red (high nibble) and blue (low), second byte
  // green (low nibble; the high nibble is ignored). Components scale by 16,
  // so 15 gives 0xF0.
  for (std::size_t k = 0; k < kKCFEntries; ++k) {
    byte b0 = table[2 * k], b1 = table[2 * k + 1];
    block[1 + 3 * k] = static_cast<byte>(b0 & 0xF0);
    block[2 + 3 * k] = static_cast<byte>((b1 & 0x0F) << 4);
    block[3 + 3 * k] = static_cast<byte>((b0 & 0x0F) << 4);
  }
}

int readKCF(const char* name, InFile& in) {
  if (openInput(name, in) != 0) {
    say(name, msg::kCannotOpen);
    return 1;
  }
  byte paltemp[kKCFTableSize];
  long got = readFull(in, paltemp, sizeof paltemp);
  if (got < 0) {
    say(name, msg::kCannotRead);
    return 1;
  }
  paletteFromKCF(paltemp, static_cast<std::size_t>(got), Palblock);
  // Swapped or forgotten arguments look just like these: a picture read as
  // a palette. The length openInput saw serves, so telling a longer file
  // costs no read beyond the table.
  if (got < static_cast<long>(kKCFTableSize))
    say(name, msg::kShortPalette);
  else if (in.size > kKCFTableSize)
    say(name, msg::kLongPalette);
  return 0;
}

void headerInit() {
  std::memset(&PcxH, 0, sizeof PcxH);
  PcxH.maker = 10;
  PcxH.version = 5;
  PcxH.code = 1;
  PcxH.bpp = 8;
  PcxH.hres = 150;
  PcxH.vres = 150;
  std::memcpy(PcxH.tripletData, Palblock + 1, sizeof PcxH.tripletData);
  PcxH.numPlanes = 1;
  PcxH.paletteFlag = 1;
}

void headerSetPicture(int width, int height) {
  PcxH.x2 = static_cast<word>(width - 1);
  PcxH.y2 = static_cast<word>(height - 1);
  const int bpl = width + width % 2;
  PcxH.bpl = static_cast<word>(bpl < kMaxBpl ? bpl : kMaxBpl);
}

namespace {
byte* putByte(byte* p, byte v) {
  *p = v;
  return p + 1;
}
byte* putWord(byte* p, word v) {
  p[0] = static_cast<byte>(v & 0xFF);
  p[1] = static_cast<byte>(v >> 8);
  return p + 2;
}
byte* putBytes(byte* p, const byte* v, std::size_t n) {
  std::memcpy(p, v, n);
  return p + n;
}
}  // namespace

void packHeader(const pcxHeader& h, byte out[kHeaderSize]) {
  byte* p = out;
  p = putByte(p, h.maker);
  p = putByte(p, h.version);
  p = putByte(p, h.code);
  p = putByte(p, h.bpp);
  p = putWord(p, h.x1);
  p = putWord(p, h.y1);
  p = putWord(p, h.x2);
  p = putWord(p, h.y2);
  p = putWord(p, h.hres);
  p = putWord(p, h.vres);
  p = putBytes(p, h.tripletData, sizeof h.tripletData);
  p = putByte(p, h.vmode);
  p = putByte(p, h.numPlanes);
  p = putWord(p, h.bpl);
  p = putWord(p, h.paletteFlag);
  putBytes(p, h.unusedData, sizeof h.unusedData);
}
