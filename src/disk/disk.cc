// The parts of the file layer that every system shares; the system calls
// themselves are in the *_posix.cc and *_windows.cc files, which
// posix_internal.h and windows_internal.h list.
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
  return a.device == b.device && a.number == b.number && a.numberHigh == b.numberHigh &&
         (a.birth == 0 || b.birth == 0 || a.birth == b.birth);
}
