// The system-call table on Windows: each entry of `disk` is the C
// runtime's call and nothing more, so that a test that puts another in its
// place changes only what that call answers. Only reads, writes and closes
// go through it (disk.h says why the rest do not).
#ifdef _WIN32

#include <io.h>

#include <cstddef>

#include "disk/disk.h"

namespace {

long realRead(int fd, void* buf, std::size_t n) {
  return _read(fd, buf, static_cast<unsigned>(n));
}
long realWrite(int fd, const void* buf, std::size_t n) {
  return _write(fd, buf, static_cast<unsigned>(n));
}
int realClose(int fd) { return _close(fd); }

}  // namespace

Disk disk = {realRead, realWrite, realClose};

#endif  // _WIN32
