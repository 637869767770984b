// The file layer on POSIX systems.
//
// An output is written into its final folder, relative to a descriptor of
// that folder, so that the length of its path never matters and the folder
// cannot be swapped under the conversion. On Linux it is created without a
// name (O_TMPFILE) and linked in only at commit, so that nothing is left
// however the program ends; elsewhere, or where the file system refuses,
// it gets a hidden temporary name, which an interrupting signal removes.
#ifndef _WIN32

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "disk/disk.h"

namespace {

int realOpen(const char* name, int flags, mode_t mode) { return ::open(name, flags, mode); }
int realOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
int realFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int realFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int realFstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return ::fstatat(dirfd, name, st, flags);
}
long realReadlink(const char* name, char* buf, std::size_t n) { return ::readlink(name, buf, n); }
int realFaccessat(int dirfd, const char* name, int mode, int flags) {
  return ::faccessat(dirfd, name, mode, flags);
}
long realRead(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
long realWrite(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int realFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int realFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int realLinkat(int fromdir, const char* from, int todir, const char* to, int flags) {
  return ::linkat(fromdir, from, todir, to, flags);
}
int realRenameat(int fromdir, const char* from, int todir, const char* to) {
  return ::renameat(fromdir, from, todir, to);
}
int realUnlinkat(int dirfd, const char* name, int flags) { return ::unlinkat(dirfd, name, flags); }
int realClose(int fd) { return ::close(fd); }

// Links followed, at most, in the output's own name; the kernel's limit.
constexpr int kMaxLinks = 40;
constexpr std::size_t kTempLeafSize = 64;

// The named temporary being written, for the signal handler: only ever
// unlinked there, by a name prepared beforehand. It is changed only with
// the interrupting signals blocked, so the handler never sees half of it.
volatile std::sig_atomic_t tempArmed = 0;
int tempDir = -1;
char tempLeaf[kTempLeafSize];

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onInterrupt(int sig) {
  if (tempArmed) ::unlinkat(tempDir, tempLeaf, 0);
  // Ends the program by the same signal, so that its parent (a shell loop)
  // sees what happened.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Holds the interrupting signals back while it lives, so that a temporary
// name and the handler's copy of it change together.
struct InterruptsHeld {
  sigset_t old;
  InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterrupts) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

void arm(int dirfd, const std::string& leaf) {
  std::memcpy(tempLeaf, leaf.c_str(), leaf.size() + 1);
  tempDir = dirfd;
  tempArmed = 1;
}

// The name /proc gives the open file `fd`, through which a file that has
// no name of its own can be linked in.
struct ProcName {
  char name[32];
  explicit ProcName(int fd) { std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd); }
};

// Length of the folder part of `path`, its last '/' included.
std::size_t folderLength(const std::string& path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? 0 : cut + 1;
}

// Gives the open file `fd` a new hidden name in `out`'s folder: linked in
// when `fd` has no name yet, else created. Returns the descriptor (fd
// itself when linking), or -1.
int nameTemporary(OutFile& out, int fd) {
  static unsigned serial = 0;
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    char leaf[kTempLeafSize];
    std::snprintf(leaf, sizeof leaf, ".quilter-%ld-%u.tmp", static_cast<long>(::getpid()),
                  serial++);
    int got;
    if (fd >= 0) {
      got = disk.linkat(AT_FDCWD, ProcName(fd).name, out.dirfd, leaf, AT_SYMLINK_FOLLOW) == 0
                ? fd
                : -1;
    } else {
      got = disk.openat(out.dirfd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (got >= 0) {
      out.tempLeaf = leaf;
      arm(out.dirfd, out.tempLeaf);
      return got;
    }
    // Someone else's file of that name: left alone, the next name tried.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The file the name `path` leads to, through any symbolic links it is
// (relative ones read from the link's own folder). Returns 1 when it cannot
// be followed to a place a file could be.
int followLinks(std::string& path) {
  for (int depth = 0; depth <= kMaxLinks; ++depth) {
    // readlink alone tells a link (its target) from a file that is none
    // (EINVAL) or a name that leads nowhere yet (ENOENT); createOutput
    // looks at the file itself from its folder.
    char target[PATH_MAX];
    long n = disk.readlink(path.c_str(), target, sizeof target);
    if (n < 0) return errno == EINVAL || errno == ENOENT ? 0 : 1;
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof target) return 1;
    std::string next(target, static_cast<std::size_t>(n));
    path = next[0] == '/' ? next : path.substr(0, folderLength(path)) + next;
  }
  return 1;
}

}  // namespace

Disk disk = {realOpen,   realOpenat,   realFcntl,  realFstat,  realFstatat,
             realReadlink, realFaccessat, realRead, realWrite,  realFchown,
             realFchmod, realLinkat,   realRenameat, realUnlinkat, realClose};

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free number is taken, which is this one.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  // A closed pipe on stderr, or a file-size limit, fails that one write.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  for (int sig : kInterrupts) {
    struct sigaction old;
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = onInterrupt;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

OutFile::~OutFile() {
  if (fd >= 0) disk.close(fd);
  if (!tempLeaf.empty()) {
    InterruptsHeld held;
    disk.unlinkat(dirfd, tempLeaf.c_str(), 0);
    tempArmed = 0;
  }
  if (dirfd >= 0) disk.close(dirfd);
}

int openInput(const char* name, InFile& in) {
  // Non-blocking, so that a FIFO is refused at once rather than waited on.
  in.fd = disk.open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (in.fd < 0) return 1;
  struct stat st;
  if (disk.fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  int flags = disk.fcntl(in.fd, F_GETFL, 0);
  if (flags == -1 || disk.fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return 1;
  return 0;
}

int createOutput(const char* name, OutFile& out) {
  std::string path = name;
  if (followLinks(path) != 0) return 1;
  const std::size_t cut = folderLength(path);
  out.leaf = path.substr(cut);
  if (out.leaf.empty() || out.leaf == "." || out.leaf == "..") return 1;
  const std::string dir = cut == 0 ? "." : path.substr(0, cut);
#ifdef O_PATH
  // Enough to create files in; a folder that may not be listed still works.
  const int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  const int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  out.dirfd = disk.openat(AT_FDCWD, dir.c_str(), kFolder, 0);
  if (out.dirfd < 0) return 1;

  struct stat old;
  if (disk.fstatat(out.dirfd, out.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return 1;
    // Opening a write-protected file for writing would fail: replacing it
    // must too.
    if (disk.faccessat(out.dirfd, out.leaf.c_str(), W_OK, AT_EACCESS) != 0) return 1;
    out.replaces = true;
    out.oldMode = old.st_mode & 07777;
    out.oldOwner = old.st_uid;
    out.oldGroup = old.st_gid;
  } else if (errno != ENOENT) {
    return 1;
  }

#ifdef O_TMPFILE
  int fd = disk.openat(out.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Naming it at commit goes through /proc; without it, use a name now.
    if (disk.faccessat(AT_FDCWD, ProcName(fd).name, F_OK, 0) == 0) {
      out.fd = fd;
      return 0;
    }
    disk.close(fd);
  }
#endif
  InterruptsHeld held;
  out.fd = nameTemporary(out, -1);
  return out.fd < 0 ? 1 : 0;
}

int commitOutput(OutFile& out) {
  if (out.replaces) {
    // The owner first: changing it may clear the set-id bits of the mode.
    disk.fchown(out.fd, out.oldOwner, out.oldGroup);
    if (disk.fchmod(out.fd, out.oldMode) != 0) return 1;
  }
  InterruptsHeld held;
  if (out.tempLeaf.empty() && nameTemporary(out, out.fd) < 0) return 1;
  int fd = out.fd;
  out.fd = -1;
  if (disk.close(fd) != 0) return 1;
  if (disk.renameat(out.dirfd, out.tempLeaf.c_str(), out.dirfd, out.leaf.c_str()) != 0) return 1;
  out.tempLeaf.clear();
  tempArmed = 0;
  return 0;
}

int fileIdentity(const char* name, FileId& id) {
  struct stat st;
  if (disk.fstatat(AT_FDCWD, name, &st, 0) != 0) return 1;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.number = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}

#endif  // !_WIN32
