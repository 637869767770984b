// For the unit tests that work on real files (POSIX): a scratch folder, whole
// files in and out, and the failing calls several tests put into `disk`.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disk/disk.h"

namespace testing_disk {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A new empty folder under /tmp, removed with all it holds at the end.
struct ScratchDir {
  fs::path dir;
  ScratchDir() {
    char tmpl[] = "/tmp/quilter-unit-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { fs::remove_all(dir); }
  std::string path(const char* leaf) const { return (dir / leaf).string(); }
  // The names in the folder, sorted.
  std::vector<std::string> leaves() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

inline long failRead(int, void*, std::size_t) {
  errno = EIO;
  return -1;
}

inline int failRenameat(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}

// Fails only for regular files: a folder's descriptor closes as usual.
inline int failCloseOfFiles(int fd) {
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) return 0;
  errno = EIO;
  return -1;
}

// openat as on a file system without unnamed files: every output is named
// from the start.
inline int refuseUnnamed(int dirfd, const char* name, int flags, mode_t mode) {
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
#endif
  return openat(dirfd, name, flags, mode);
}

}  // namespace testing_disk
