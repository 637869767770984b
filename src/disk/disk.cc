// The parts of the file layer that every system shares; the system calls
// themselves are in disk_posix.cc and disk_windows.cc.
#include "disk/disk.h"

#include <cerrno>

InFile* openInputs = nullptr;

InFile::InFile() : older(openInputs) { openInputs = this; }

InFile::~InFile() {
  if (fd >= 0) disk.close(fd);
  for (InFile** p = &openInputs; *p != nullptr; p = &(*p)->older) {
    if (*p == this) {
      *p = older;
      break;
    }
  }
}

long readFull(InFile& in, std::uint8_t* buf, long n) {
  long got = 0;
  while (got < n) {
    long r = disk.read(in.fd, buf + got, static_cast<std::size_t>(n - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

int writeAll(OutFile& out, const std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    long w = disk.write(out.fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // No progress and no error: retrying could loop for ever.
    if (w == 0) return 1;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

bool sameFile(const FileId& a, const FileId& b) {
  return a.device == b.device && a.number == b.number;
}

namespace {
// splitmix64's finaliser: a bijection on 64 bits in which every input bit
// moves about half of the output bits.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}
}  // namespace

std::size_t FileIdHash::operator()(const FileId& id) const {
  // File numbers mostly run in sequence, and on Windows their high bits are
  // a reuse count: both halves are mixed so that neighbours spread out.
  // For a fixed device (or number) this is a bijection of the other.
  return static_cast<std::size_t>(mix(id.number ^ mix(id.device)));
}
