// The encoded bytes of one output file on their way to the disk.
//
// The file goes out in whole blocks of kOutBlock bytes as they fill, each
// at a file offset that is a multiple of kOutBlock, and what is left, the
// trailer after it, in one last write; the header leads the first block,
// so a small picture is one write. Written piecemeal, a chunk of a flat
// picture, a few hundred bytes, costs the file system nearly as much as a
// block; and page caches take 128 KiB writes that start on a 128 KiB
// boundary of the file in large folios, a quarter faster than 32 KiB ones
// or unaligned ones.
//
// The window holds two blocks, each at the place in it that it has in the
// file (offsets taken modulo two blocks), room for one chunk past them,
// and the trailer:
//
//   0            kOutBlock     2 * kOutBlock    + kOutChunk    + 769
//   | block      | block       | spill of a chunk | trailer      |
//
// Invariant between chunks: bytes [begin, end) are encoded and not yet
// written, begin is 0 or kOutBlock, and end - begin < kOutBlock. A chunk
// adds at most kOutChunk bytes at `end`, which is then below two blocks
// plus a chunk, so at most one block is due; once the second block is
// written, its spill, less than a chunk, moves to the start, where the
// first block was. Example, with blocks of 4 bytes and chunks of 2:
//   begin 0, end 3   a chunk makes end 5: block [0, 4) is written, begin 4
//   begin 4, end 7   a chunk makes end 9: block [4, 8) is written, and the
//                    spill [8, 9) moves to [0, 1): begin 0, end 1
// QUILTER_CHECK asserts it in the sanitizer and fuzz builds.
#pragma once

#include <cstddef>

#include "disk/disk.h"
#include "pcx/pcx.h"

constexpr long kInChunk = 16384;           // cel bytes read at once
constexpr long kOutChunk = 2 * kInChunk;   // worst case: one byte a pixel
constexpr long kOutBlock = 4 * kOutChunk;  // bytes written at once, but for the last write
// Two blocks, a chunk and the trailer.
constexpr long kOutWindow = 2 * kOutBlock + kOutChunk + kPalblockSize;

struct OutputWindow {
  byte* bytes;     // kOutWindow bytes, owned by the caller
  long begin = 0;  // bytes[begin, end) are waiting to be written
  long end = 0;
};

// Where the next bytes go: room for kOutChunk of them. Never fails.
inline byte* windowSpace(OutputWindow& w) { return w.bytes + w.end; }

// Takes the `n` bytes (at most kOutChunk) just put at windowSpace. Never fails.
void windowTake(OutputWindow& w, long n);

// Writes the first waiting block if it is whole. Returns 1 on a write error.
int windowWriteBlock(OutputWindow& w, OutFile& out);

// Adds the `n` bytes of `trailer` and writes everything waiting. Returns 1
// on a write error.
int windowWriteRest(OutputWindow& w, OutFile& out, const byte* trailer, std::size_t n);
