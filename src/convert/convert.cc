#include "convert/convert.h"

#include <cstring>

#include "disk/disk.h"
#include "messages.h"

// A row of the widest picture is exactly one chunk.
static_assert(kInChunk == (kMaxBpl + 1) / 2);

namespace {
int failRead(const char* in) {
  say(in, msg::kCannotRead);
  return 1;
}
int failWrite(const char* out) {
  say(out, msg::kCannotWrite);
  return 1;
}

// Reads the cel header. Returns 0, 1 when the file is shorter than it or
// its width or height is below 1, or -1 on a read error.
int readCelHeader(InFile& cel, int& width, int& height) {
  byte sizedata[kCelHeaderSize];
  long got = readFull(cel, sizedata, kCelHeaderSize);
  if (got < 0) return -1;
  width = static_cast<std::int16_t>(sizedata[0] | sizedata[1] << 8);
  height = static_cast<std::int16_t>(sizedata[2] | sizedata[3] << 8);
  return got < kCelHeaderSize || width < 1 || height < 1 ? 1 : 0;
}

// The pixel data, chunk by chunk; once the file has ended, zeros, so that
// the picture still gets every row its header promises.
struct ChunkReader {
  InFile& cel;
  bool ended = false;   // the file ran out before the last row
  bool zeroed = false;  // the whole buffer has been cleared since
};

// Fills `buf` with the next `n` bytes. Returns 1 on a read error.
int readChunk(ChunkReader& r, byte* buf, long n) {
  if (r.ended) {
    if (!r.zeroed) std::memset(buf, 0, static_cast<std::size_t>(kInChunk));
    r.zeroed = true;
    return 0;
  }
  long got = readFull(r.cel, buf, n);
  if (got < 0) return 1;
  if (got < n) {
    r.ended = true;
    std::memset(buf + got, 0, static_cast<std::size_t>(n - got));
  }
  return 0;
}

// True when data follows the last row: found by reading, since the size at
// open may be 0 (/proc files) or change while the file is read. Returns -1
// on a read error.
int moreData(ChunkReader& r) {
  if (r.ended) return 0;
  byte probe;
  long got = readFull(r.cel, &probe, 1);
  return got < 0 ? -1 : got == 1 ? 1 : 0;
}

// True when the file `outNow` is one of the open inputs: this picture, or
// the palette, whatever names they were given by.
bool isOpenInput(const FileId& outNow) {
  for (const InFile* in = openInputs; in != nullptr; in = in->older) {
    FileId id;
    if (inputIdentity(*in, id) == 0 && sameFile(id, outNow)) return true;
  }
  return false;
}
}  // namespace

int convertCELPic(const char* in, const char* out, const FileId* outNow, FileId& written) {
  InFile cel;
  // The picture is opened first: one that cannot be is reported so,
  // whatever its output would be.
  if (openInput(in, cel) != 0) {
    say(in, msg::kCannotOpen);
    return 1;
  }
  if (outNow != nullptr && isOpenInput(*outNow)) {
    say(out, msg::kReplacesInput);
    return 1;
  }
  int width, height;
  if (int bad = readCelHeader(cel, width, height); bad != 0) {
    if (bad < 0) return failRead(in);
    say(in, msg::kNotACel);
    return 1;
  }
  OutFile pcx;
  if (CreateResult made = createOutput(out, cel, pcx); made != CreateResult::ok) {
    // Reached through a link the batch could not see through (/proc).
    if (made == CreateResult::replacesInput) {
      say(out, msg::kReplacesInput);
      return 1;
    }
    return failWrite(out);
  }

  // Off the stack, which may be small, and allocated once for the run;
  // with the padding and the slack encodeRows works in.
  static byte inbuffer[kInChunk + kEncodeInPadding];
  static byte outbuffer[kOutWindow + kEncodeOutSlack];
  OutputWindow window{outbuffer};

  // The header.
  headerSetPicture(width, height);
  packHeader(PcxH, windowSpace(window));
  windowTake(window, kHeaderSize);

  // The scan lines, a chunk of whole rows at a time. Exactly `height` of
  // them go out whatever the file holds: readers reject or misdraw files
  // whose data disagrees with the header.
  const int linesize = (width + 1) / 2;
  const long readlimit = kInChunk / linesize * linesize;
  const long long expected = static_cast<long long>(height) * linesize;
  // Only width 32767 has an odd bpl, and its rows of 16384 bytes come one
  // to a chunk: each chunk's encoding then loses the padding pixel.
  const bool dropPadding = PcxH.bpl % 2 != 0;
  ChunkReader reader{cel};
  for (long long done = 0; done < expected;) {
    const long readmax =
        expected - done < readlimit ? static_cast<long>(expected - done) : readlimit;
    if (readChunk(reader, inbuffer, readmax) != 0) return failRead(in);
    byte* lines = windowSpace(window);
    const long encoded = encodeRows(inbuffer, linesize, readmax / linesize, lines);
    windowTake(window, dropPadding ? dropLastPixel(lines, encoded) : encoded);
    done += readmax;
    if (done < expected && windowWriteBlock(window, pcx) != 0) return failWrite(out);
  }
  const int surplus = moreData(reader);
  if (surplus < 0) return failRead(in);

  // The trailer, and the file under its name.
  if (windowWriteRest(window, pcx, Palblock, kPalblockSize) != 0) return failWrite(out);
  if (commitOutput(pcx) != 0) return failWrite(out);
  written = pcx.written;

  if (reader.ended) say(in, msg::kEndsEarly);
  if (surplus) say(in, msg::kSurplus);
  return 0;
}
