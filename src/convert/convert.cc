#include "convert/convert.h"

#include <cstdio>
#include <cstring>

#include "disk/disk.h"

// A row of the widest picture is exactly one chunk.
static_assert(kInChunk == (kMaxBpl + 1) / 2);

namespace {
int failRead(const char* in) {
  std::fprintf(stderr, "%s: Cannot read input file\n", in);
  return 1;
}
int failWrite(const char* out) {
  std::fprintf(stderr, "%s: not able to write file.\n", out);
  return 1;
}
}  // namespace

int convertCELPic(const char* in, const char* out) {
  InFile cel;
  if (openInput(in, cel) != 0) {
    std::fprintf(stderr, "%s: Cannot open input file\n", in);
    return 1;
  }

  byte sizedata[kCelHeaderSize];
  long got = readFull(cel, sizedata, kCelHeaderSize);
  if (got < 0) return failRead(in);
  int width = static_cast<std::int16_t>(sizedata[0] | sizedata[1] << 8);
  int height = static_cast<std::int16_t>(sizedata[2] | sizedata[3] << 8);
  if (got < kCelHeaderSize || width < 1 || height < 1) {
    std::fprintf(stderr, "%s: not a valid cel picture.\n", in);
    return 1;
  }

  OutFile pcx;
  if (createOutput(out, pcx) != 0) return failWrite(out);
  headerSetPicture(width, height);

  // Exactly `height` scan lines go out whatever the file holds: readers
  // reject or misdraw files whose data disagrees with the header.
  const int linesize = (width + 1) / 2;
  // Only width 32767 has an odd bpl, and its rows of 16384 bytes come one
  // to a chunk: each chunk's encoding then loses the padding pixel.
  const bool dropPadding = PcxH.bpl % 2 != 0;
  const long readlimit = kInChunk / linesize * linesize;
  const long long expected = static_cast<long long>(height) * linesize;
  // Off the stack, which may be small, and allocated once for the run.
  static byte inbuffer[kInChunk];
  // Each chunk costs one read and at most one write: the file goes out in
  // whole blocks of kOutBlock bytes as they fill, and what is left, the
  // trailer after it, in one last write. The header leads the first block,
  // so a small picture is one write. Written piecemeal, a chunk of a flat
  // picture, a few hundred bytes, costs the file system nearly as much as
  // a block; and page caches take 128 KiB writes that start on a 128 KiB
  // boundary of the file in large folios, a quarter faster than 32 KiB
  // ones or unaligned ones.
  //
  // The window holds two blocks, each at the same place in it as in the
  // file, room for one more chunk past them, and the trailer. A chunk is
  // encoded where the last ended; once the second block is written, what
  // ran past it, less than a chunk, moves to the window's start, where the
  // first block was.
  static byte outbuffer[kOutWindow];
  long begin = 0, end = 0;  // outbuffer[begin, end) is not yet written
  packHeader(PcxH, outbuffer);
  end = kHeaderSize;
  bool ended = false;  // the file ran out before the last row
  bool zeroed = false;
  for (long long done = 0; done < expected;) {
    long readmax = expected - done < readlimit ? static_cast<long>(expected - done) : readlimit;
    if (!ended) {
      got = readFull(cel, inbuffer, readmax);
      if (got < 0) return failRead(in);
      if (got < readmax) {
        ended = true;
        std::memset(inbuffer + got, 0, static_cast<std::size_t>(readmax - got));
      }
    } else if (!zeroed) {
      std::memset(inbuffer, 0, sizeof inbuffer);
      zeroed = true;
    }
    const long encoded = encodeRows(inbuffer, linesize, readmax / linesize, outbuffer + end);
    end += dropPadding ? dropLastPixel(outbuffer + end, encoded) : encoded;
    done += readmax;
    // Less than a block was held before the chunk, which adds less than
    // one: at most one block is due.
    if (end - begin >= kOutBlock && done < expected) {
      if (writeAll(pcx, outbuffer + begin, static_cast<std::size_t>(kOutBlock)) != 0)
        return failWrite(out);
      begin += kOutBlock;
      if (begin == 2 * kOutBlock) {
        std::memcpy(outbuffer, outbuffer + begin, static_cast<std::size_t>(end - begin));
        end -= begin;
        begin = 0;
      }
    }
  }

  // Surplus data is whatever can still be read, not what the size at open
  // said: that may be 0 (/proc files) or change while the file is read.
  bool surplus = false;
  if (!ended) {
    byte probe;
    got = readFull(cel, &probe, 1);
    if (got < 0) return failRead(in);
    surplus = got == 1;
  }

  std::memcpy(outbuffer + end, Palblock, kPalblockSize);
  end += kPalblockSize;
  if (writeAll(pcx, outbuffer + begin, static_cast<std::size_t>(end - begin)) != 0)
    return failWrite(out);
  if (commitOutput(pcx) != 0) return failWrite(out);

  if (ended) std::fprintf(stderr, "%s: picture data ends early; missing pixels set to colour 0.\n", in);
  if (surplus) std::fprintf(stderr, "%s: data after the last row ignored.\n", in);
  return 0;
}
