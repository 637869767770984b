// Where an output may go on POSIX systems, and what it may replace: never
// more than an ordinary open of the name could reach or write, at any
// moment of the run. The name is followed one part at a time, links read
// and followed here under the kernel's strictest sticky-folder rules
// whatever the system is set to, and checked against the kernel's own
// reading where a link was followed; the file found is replaced only where
// such an open could write it, and never while it is one of the inputs.
#ifndef _WIN32

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk/posix_internal.h"

namespace posix_detail {
namespace {

// Links followed, at most, in the output's own name; the kernel's limit.
constexpr int kMaxLinks = 40;

// This process's user, which it never changes.
uid_t effectiveUser() {
  static const uid_t uid = ::geteuid();
  return uid;
}

// True when `st`, found in `folder`, belongs to someone an ordinary open
// there would not trust: in a sticky folder, neither this user nor the
// folder's owner. Whatever the system is set to here, the kernel's strictest
// rules apply: a link is untrusted in a sticky folder that everyone may
// write (/tmp and its like; protected_symlinks), any other file in one that
// its group or everyone may write (a team's folder too; protected_regular=2).
bool untrusted(const struct stat& st, const struct stat& folder) {
  const mode_t writers = S_ISLNK(st.st_mode) ? S_IWOTH : S_IWOTH | S_IWGRP;
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & writers) != 0 &&
         st.st_uid != effectiveUser() && st.st_uid != folder.st_uid;
}

// Looks at the folder `fd`, which may be AT_FDCWD. Returns -1 as fstat.
int lookAtFolder(int fd, struct stat& st) {
  return fd == AT_FDCWD ? disk.fstatat(AT_FDCWD, ".", &st, 0) : disk.fstat(fd, &st);
}

// The root folder, reached by climbing from the working folder rather than
// by the name "/", which an emulator mapping absolute names to another
// system's tree (qemu-user's -L) takes for that tree's top; by name only
// where the climb is barred. Not only for tests: users run such
// emulators too, though the cross-built tests, run under one, are where it
// shows. Returns -1 when neither works.
int openRoot() {
  Fd at(disk.openat(AT_FDCWD, ".", kFolder, 0));
  while (at.fd >= 0) {
    Fd up(disk.openat(at.fd, "..", kFolder, 0));
    struct stat here, above;
    if (up.fd < 0 || disk.fstat(at.fd, &here) != 0 || disk.fstat(up.fd, &above) != 0) break;
    // Only the root is its own parent.
    if (sameFile(identity(here), identity(above))) return at.release();
    at.reset(up.release());
  }
  return disk.openat(AT_FDCWD, "/", kFolder, 0);
}

// Adds the names of `path` to `pending`, last name first, so that the back
// of it is the next one to look up. Returns false when `path` ends in '/'
// and `last` says it is the whole name's end, where a file must be named.
bool pushNames(const std::string& path, bool last, std::vector<std::string>& pending) {
  if (last && !path.empty() && path.back() == '/') return false;
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t begin = path.rfind('/', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (end > begin) pending.push_back(path.substr(begin, end - begin));
    end = begin == 0 ? 0 : begin - 1;
  }
  return true;
}

// True when `id` is a file open as an input now.
bool isOpenInput(const FileId& id) {
  for (const InFile* in = openInputs; in != nullptr; in = in->older)
    if (in->fd >= 0 && sameFile(in->id, id)) return true;
  return false;
}

// The walk findOutput makes, filling in `found` as it goes. Returns 1 when
// it finds no place.
int walkName(const char* name, Place& place, FoundPlace& found) {
  std::vector<std::string> pending;
  const std::string whole = name;
  if (whole.empty() || !pushNames(whole, true, pending) || pending.empty()) return 1;
  // A relative name starts from the working folder itself, not from a
  // descriptor opened on it: the process holds that folder for the whole
  // run, whatever is renamed meanwhile, so each opening would give the same.
  Fd folder(whole[0] == '/' ? openRoot() : AT_FDCWD);
  if (folder.fd < 0 && folder.fd != AT_FDCWD) return 1;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    const bool last = pending.empty();
    if (part == "." || part == "..") {
      // A file is never named "." or "..".
      if (last) return 1;
      if (part == "..") {
        folder.reset(disk.openat(folder.fd, "..", kFolder, 0));
        if (folder.fd < 0) return 1;
      }
      continue;
    }
    // The walk ends at `part` in `folder`, with `there` found there (or
    // nothing).
    struct stat st;
    Fd here(-1);
    auto end = [&](const struct stat* there) {
      place.leaf = part;
      place.dirfd = folder.release();
      found.exists = there != nullptr;
      if (found.exists) found.old = *there;
      found.look.reset(here.release());
      return 0;
    };
#ifdef O_PATH
    // Every name is looked at without opening what it names; the last one
    // stays looked at, so that the old file's attributes are read from
    // the very file whose type was checked.
    here.reset(disk.openat(folder.fd, part.c_str(), kLook | O_NOFOLLOW, 0));
    if (here.fd < 0) return errno == ENOENT && last ? end(nullptr) : 1;
    // A FUSE file system may still hand out a name whose file is gone (its
    // cache of names lags behind the files below it): that name is free.
    if (disk.fstat(here.fd, &st) != 0) return errno == ENOENT && last ? end(nullptr) : 1;
#else
    // Without O_PATH an open may be an open of a FIFO: the last name is
    // only looked at, unless it is a link to read.
    if (last && disk.fstatat(folder.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? end(nullptr) : 1;
    if (!last || S_ISLNK(st.st_mode)) {
      here.reset(disk.openat(folder.fd, part.c_str(), kLook | O_NOFOLLOW, 0));
      if (here.fd < 0) return errno == ENOENT && last ? end(nullptr) : 1;
      if (disk.fstat(here.fd, &st) != 0) return 1;
    }
#endif
    if (S_ISLNK(st.st_mode)) {
      found.linked = true;
      // Links under /proc stand for open files and processes' folders, not
      // for names: what they hold is no name to replace.
      struct stat where;
      if (++links > kMaxLinks || lookAtFolder(folder.fd, where) != 0 || untrusted(st, where) ||
          disk.fsType(here.fd) == kProcFs)
        return 1;
      char target[PATH_MAX];
      long n = disk.readlinkat(here.fd, "", target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return 1;
      const std::string next(target, static_cast<std::size_t>(n));
      if (!pushNames(next, last, pending)) return 1;
      if (next[0] == '/') {
        folder.reset(openRoot());
        if (folder.fd < 0) return 1;
      }
      continue;
    }
    if (last) return end(&st);
    if (!S_ISDIR(st.st_mode)) return 1;
    folder.reset(here.release());
  }
  return 1;
}

}  // namespace

FoundPlace findOutput(const char* name, Place& place) {
  FoundPlace found;
  found.found = walkName(name, place, found) == 0;
  return found;
}

// True when the kernel, reading `name` itself for this process, finds the
// file `findOutput` found (`old`, or no file when `exists` is false): a
// link under /proc (a descriptor, a process's folder) leads where no text
// a link holds says, and a link changed since is caught here too. Asked
// only of names that went through a link: without one, findOutput's walk
// is the kernel's own, folder by folder.
bool kernelAgrees(const char* name, const struct stat& old, bool exists) {
  struct stat st;
  if (disk.fstatat(AT_FDCWD, name, &st, 0) != 0) return !exists && errno == ENOENT;
  return exists && sameFile(identity(st), identity(old));
}

// Whether the file `old`, looked at as `look`, at out's final name may be
// replaced, by the rules an ordinary open of the name would meet; reads
// what it holds when it may (readOldFile). Asked of the file there at the
// start, and again of any file that takes the name before commit. Returns
// replacesInput when it is one of the `openInputs`, refused when it may
// not be replaced.
CreateResult judgeOldFile(int look, const struct stat& old, OutFile& out) {
  if (isOpenInput(identity(old))) return CreateResult::replacesInput;
  // Folders, devices, FIFOs and sockets are left as they are.
  if (!S_ISREG(old.st_mode)) return CreateResult::refused;
  // This user's own file is trusted anywhere; another's, by its folder.
  struct stat folder;
  if (old.st_uid != effectiveUser() &&
      (lookAtFolder(out.place.dirfd, folder) != 0 || untrusted(old, folder)))
    return CreateResult::refused;
  // Opening a write-protected file for writing would fail: replacing it
  // must too.
  if (disk.faccessat(out.place.dirfd, out.place.leaf.c_str(), W_OK,
                     AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return CreateResult::refused;
  return readOldFile(look, old, out) == 0 ? CreateResult::ok : CreateResult::refused;
}

}  // namespace posix_detail

#endif  // !_WIN32
