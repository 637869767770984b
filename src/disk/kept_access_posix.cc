// The access an output is given on POSIX systems. A replacement keeps what
// its owner set on the file it replaces (owner, group, permissions without
// set-id and sticky bits, access ACL, user.* extended attributes) and never
// gives anyone access the old file did not; a new output gives nobody more
// than an ordinary new file in its folder would, nor more than its picture
// gives them.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "disk/posix_internal.h"

namespace posix_detail {
namespace {

// Where a file's attributes are read: its open descriptor, or a name that
// leads to it (/proc's name of a look at it, or "."), else null.
struct AttributeSource {
  int fd;
  const char* proc;
  long list(char* names, std::size_t n) const {
    return proc != nullptr ? disk.listxattr(proc, names, n) : disk.flistxattr(fd, names, n);
  }
  long get(const char* key, void* buf, std::size_t n) const {
    return proc != nullptr ? disk.getxattr(proc, key, buf, n) : disk.fgetxattr(fd, key, buf, n);
  }
};

// Reads attribute `key`, through `from`, into `value`, grown as needed: a
// value may grow between a read that finds it too long and the question of
// its size. Returns its length, or -1 with errno set.
long readValue(const AttributeSource& from, const char* key, std::string& value) {
  for (;;) {
    long n = from.get(key, value.data(), value.size());
    if (n >= 0 || errno != ERANGE) return n;
    long need = from.get(key, nullptr, 0);
    if (need < 0) return -1;
    value.resize(static_cast<std::size_t>(need) + 1);
  }
}

// Reads the access ACL and the user.* attributes of the old file, found
// through `from`, into `out`. Returns 1, errno set, when they cannot be
// read.
int readOldAttributes(const AttributeSource& from, OutFile& out) {
  // The list holds the ACL's name too when there is one: a file with an
  // empty list, the usual case, has nothing more to read.
  std::string names;
  for (;;) {
    long need = from.list(nullptr, 0);
    if (need < 0) return keepsNoAttributes(errno) ? 0 : 1;
    if (need == 0) return 0;
    names.resize(static_cast<std::size_t>(need));
    long got = from.list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return 1;
  }
  std::string value(256, '\0');
  for (std::size_t at = 0; at < names.size();) {
    const std::string key = names.c_str() + at;
    at += key.size() + 1;
    const bool acl = key == kAclAccess;
    if (!acl && key.compare(0, 5, "user.") != 0) continue;
    long n = readValue(from, key.c_str(), value);
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return 1;
    }
    std::string got(value.data(), static_cast<std::size_t>(n));
    if (acl) {
      out.old.hasAcl = true;
      out.old.acl = std::move(got);
    } else {
      out.old.attributes.emplace_back(key, std::move(got));
    }
  }
  return 0;
}

// False when the file `fd` surely has no access ACL: looking costs the
// kernel less than removing, which on some file systems writes to the
// journal even where there is nothing to remove.
bool hasAcl(int fd) {
  if (disk.fgetxattr(fd, kAclAccess, nullptr, 0) >= 0) return true;
  return errno != ENODATA && !keepsNoAttributes(errno);
}

// Reads the ACL `key` through `from`. Returns 0 with `has` set and the ACL
// in `acl`, or with `has` false when the file (or its file system) has
// none; 1 when it cannot be read, or is no ACL.
int readAcl(const AttributeSource& from, const char* key, Acl& acl, bool& has) {
  has = false;
  // Room for the usual few entries; more are asked for.
  std::string value(128, '\0');
  const long n = readValue(from, key, value);
  if (n < 0) return errno == ENODATA || keepsNoAttributes(errno) ? 0 : 1;
  value.resize(static_cast<std::size_t>(n));
  if (!parseAcl(value, acl)) return 1;
  has = true;
  return 0;
}

}  // namespace

// Reads what the file judged holds (posix_internal.h); through /proc's
// name of the look where it can.
int readOldFile(int look, const struct stat& old, OutFile& out) {
  out.replaces = true;
  out.old.mode = old.st_mode & 07777;
  out.old.owner = old.st_uid;
  out.old.group = old.st_gid;
  out.old.id = identity(old);
  out.old.hasAcl = false;
  out.old.acl.clear();
  out.old.attributes.clear();
#ifdef O_PATH
  // Read through /proc's name of the look, which leads the kernel to the
  // very file whose type was checked, and opens nothing; by name only
  // where there is no /proc.
  if (look >= 0) {
    const ProcName proc(look);
    if (readOldAttributes(AttributeSource{-1, proc.name}, out) == 0) return 0;
    if (errno != ENOENT) return 1;
    out.old.hasAcl = false;
    out.old.attributes.clear();
  }
#else
  (void)look;
#endif
  // Opened, without truncating, only to read its attributes, non-blocking,
  // as the name may lead to a FIFO by now, and then compared; a file this
  // user may write but not read is opened for writing.
  int fd = disk.openat(out.place.dirfd, out.place.leaf.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0 && errno == EACCES)
    fd = disk.openat(out.place.dirfd, out.place.leaf.c_str(),
                     O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return 1;
  Fd file(fd);
  struct stat st;
  if (disk.fstat(fd, &st) != 0 || !sameFile(identity(st), identity(old))) return 1;
  return readOldAttributes(AttributeSource{fd, nullptr}, out);
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// True when a file of mode `now` gives nobody a permission that mode
// `allowed` does not.
bool noWider(mode_t now, mode_t allowed) { return (now & 0777 & ~allowed) == 0; }

// Gives the committed file, as `now` sees it, the access ACL and
// attributes of the old one, and its owner, group and permissions where it
// can. Returns 1 when the file would give access the old one did not.
int keepOldAccess(OutFile& out, struct stat now) {
  const int fd = out.fd;
  // Owner first: changing it may clear set-id bits, and only an owner may
  // set the ACL, which a new owner would then be. The group alone, when the
  // owner cannot be set, still keeps the old group's access.
  // A re-run by the old file's owner finds both as they should be already.
  if (now.st_uid != out.old.owner || now.st_gid != out.old.group) {
    if (disk.fchown(fd, out.old.owner, out.old.group) != 0)
      disk.fchown(fd, static_cast<uid_t>(-1), out.old.group);
    if (disk.fstat(fd, &now) != 0) return 1;
  }
  // Set-id and sticky bits are never carried over; when the owner is this
  // user instead, nothing this user's umask withholds is given either.
  mode_t mode = out.old.mode & 0777;
  if (now.st_uid != out.old.owner) mode &= ~currentUmask();
  if (out.old.hasAcl) {
    if (disk.fsetxattr(fd, kAclAccess, out.old.acl.data(), out.old.acl.size(), 0) != 0) return 1;
  } else if (hasAcl(fd) && disk.fremovexattr(fd, kAclAccess) != 0 && errno != ENODATA &&
             !keepsNoAttributes(errno)) {
    // A folder's default ACL, inherited, that the old file did not have.
    return 1;
  }
  for (const auto& [key, value] : out.old.attributes)
    if (disk.fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0) return 1;
  // Taking an inherited ACL off leaves the mode `now` saw, whose group
  // bits were its mask; one just set may have changed it.
  const bool modeIsRight = !out.old.hasAcl && (now.st_mode & 07777) == mode;
  if (!modeIsRight && disk.fchmod(fd, mode) != 0) {
    // Some file systems refuse every chmod: enough when the file is no
    // wider than it should be, which a new file, made for its owner alone,
    // usually is.
    if (disk.fstat(fd, &now) != 0 || !noWider(now.st_mode, mode)) return 1;
  }
  return 0;
}

// The access of the file open as `fd`, of owner, group and mode as given:
// its ACL, or its mode bits. Returns 1 when its ACL cannot be read.
int accessOf(int fd, uid_t owner, gid_t group, mode_t mode, FileAccess& access) {
  access.owner = owner;
  access.group = group;
  bool hasAcl;
  if (readAcl(AttributeSource{fd, nullptr}, kAclAccess, access.acl, hasAcl) != 0) return 1;
  if (!hasAcl) access.acl = aclOfMode(mode);
  return 0;
}

// The default ACL of the folder `dirfd` (AT_FDCWD too), which it may be
// open only to be found in: read by name through /proc, or where there is
// none, through the folder opened for reading.
int readFolderDefault(int dirfd, Acl& acl, bool& has) {
  if (dirfd == AT_FDCWD) return readAcl(AttributeSource{-1, "."}, kAclDefault, acl, has);
  if (readAcl(AttributeSource{-1, ProcName(dirfd).name}, kAclDefault, acl, has) == 0) return 0;
  if (errno != ENOENT) return 1;
  Fd folder(disk.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return folder.fd < 0 ? 1 : readAcl(AttributeSource{folder.fd, nullptr}, kAclDefault, acl, has);
}

// Gives the open file `fd` the access `acl`: as mode bits where it says no
// more, else as its access ACL. A file system that refuses every chmod is
// enough when the file, as `now`, is no wider already. Returns 1 when that
// fails.
int setAccess(int fd, const Acl& acl, const struct stat& now) {
  if (!isMinimal(acl)) {
    const std::string bytes = aclBytes(acl);
    return disk.fsetxattr(fd, kAclAccess, bytes.data(), bytes.size(), 0) == 0 ? 0 : 1;
  }
  const mode_t mode = static_cast<mode_t>(modeOfAcl(acl));
  return disk.fchmod(fd, mode) == 0 || noWider(now.st_mode, mode) ? 0 : 1;
}

}  // namespace posix_detail

#endif  // !_WIN32
