// The system-call table on POSIX systems: each entry of `disk` is the real
// call and nothing more, so that a test that puts another in its place
// changes only what that call answers. The few calls that differ by system
// (statx, statfs, extended attributes, RENAME_NOREPLACE) are made to answer
// alike here, and nowhere else.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>

#include "disk/disk.h"

namespace {

int realOpen(const char* name, int flags, mode_t mode) { return ::open(name, flags, mode); }
int realOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
// The third argument is fixed as an int, so commands that take a pointer, such as the record
// locks, cannot go through this entry.
int realFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int realFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int realFstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return ::fstatat(dirfd, name, st, flags);
}
int realFstatatx(int dirfd, const char* name, int flags, struct stat* st, std::uint64_t* birth,
                 std::uint64_t* attributes) {
  // Cleared before anything can fail, so 0 means "not known" on the error path and the fallback
  // alike.
  if (birth != nullptr) *birth = 0;
  if (attributes != nullptr) *attributes = 0;
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx x;
  if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &x) == 0) {
    // What the batch and this layer read of a struct stat, as stat gives it.
    *st = {};
    // statx splits the device number; joined again, it equals fstat's st_dev, which closeLinked
    // relies on when it compares the two identities.
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    // Times, block counts and st_rdev stay zero on this path but not on the fallback, so no caller
    // may rely on them.
    st->st_size = static_cast<off_t>(x.stx_size);
    // Nanoseconds since 1970 plus one, so a birth at the epoch itself is 1 and not "unknown": 2 s
    // and 5 ns give 2000000006. The mask bit is missing where the file system records no birth
    // time.
    if (birth != nullptr && (x.stx_mask & STATX_BTIME) != 0)
      *birth = static_cast<std::uint64_t>(x.stx_btime.tv_sec) * 1000000000u + x.stx_btime.tv_nsec +
               1;
    // A bit survives only where the file system reports that attribute at all.
    if (attributes != nullptr) *attributes = x.stx_attributes & x.stx_attributes_mask;
    return 0;
  }
  // Only a missing statx falls through; any other error, such as ENOENT, is the answer.
  if (errno != ENOSYS) return -1;
#endif
  // An empty name is the file or folder `dirfd` itself, with or without
  // AT_EMPTY_PATH.
  if (name[0] == '\0') return dirfd == AT_FDCWD ? ::stat(".", st) : ::fstat(dirfd, st);
  return ::fstatat(dirfd, name, st, flags);
}
long realReadlinkat(int dirfd, const char* name, char* buf, std::size_t n) {
  return ::readlinkat(dirfd, name, buf, n);
}
#ifdef __linux__
long realFsType(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return -1;
  return static_cast<long>(fs.f_type);
}
#else
// Never equal to kProcFs, and not the -1 of a failure.
long realFsType(int) { return 0; }
#endif
int realFaccessat(int dirfd, const char* name, int mode, int flags) {
  return ::faccessat(dirfd, name, mode, flags);
}
long realRead(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
long realWrite(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int realFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int realFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
#ifdef __linux__
long realFgetxattr(int fd, const char* name, void* buf, std::size_t n) {
  return ::fgetxattr(fd, name, buf, n);
}
int realFsetxattr(int fd, const char* name, const void* buf, std::size_t n, int flags) {
  return ::fsetxattr(fd, name, buf, n, flags);
}
long realFlistxattr(int fd, char* names, std::size_t n) { return ::flistxattr(fd, names, n); }
long realGetxattr(const char* name, const char* key, void* buf, std::size_t n) {
  return ::getxattr(name, key, buf, n);
}
long realListxattr(const char* name, char* names, std::size_t n) {
  return ::listxattr(name, names, n);
}
int realFremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
#else
long realFgetxattr(int, const char*, void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
int realFsetxattr(int, const char*, const void*, std::size_t, int) {
  errno = ENOTSUP;
  return -1;
}
long realFlistxattr(int, char*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
long realGetxattr(const char*, const char*, void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
long realListxattr(const char*, char*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
int realFremovexattr(int, const char*) {
  errno = ENOTSUP;
  return -1;
}
#endif
int realLinkat(int fromdir, const char* from, int todir, const char* to, int flags) {
  return ::linkat(fromdir, from, todir, to, flags);
}
int realRenameat(int fromdir, const char* from, int todir, const char* to) {
  return ::renameat(fromdir, from, todir, to);
}
#if defined(__linux__) && defined(RENAME_NOREPLACE)
int realRenameNoReplace(int fromdir, const char* from, int todir, const char* to) {
  return ::renameat2(fromdir, from, todir, to, RENAME_NOREPLACE);
}
#else
// EINVAL sends renameNoReplace to its own check of the name, followed by a plain renameat.
int realRenameNoReplace(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}
#endif
int realUnlinkat(int dirfd, const char* name, int flags) { return ::unlinkat(dirfd, name, flags); }
int realClose(int fd) { return ::close(fd); }

}  // namespace

// Filled by position, so the order must follow the fields of Disk. The two renames share a
// signature: swapped, they could compile unnoticed.
Disk disk = {realOpen,         realOpenat,       realFcntl,      realFstat,
             realFstatat,      realFstatatx,     realReadlinkat, realFsType,
             realFaccessat,    realRead,         realWrite,      realFchown,
             realFchmod,       realFgetxattr,    realFsetxattr,  realFlistxattr,
             realGetxattr,     realListxattr,    realFremovexattr, realLinkat,
             realRenameat,     realRenameNoReplace, realUnlinkat, realClose};

#endif  // !_WIN32
