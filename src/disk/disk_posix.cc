// The file layer on POSIX systems.
//
// An output is written into its final folder, relative to a descriptor of
// that folder, so that the length of its path never matters and the folder
// cannot be swapped under the conversion. The folder is found one name at a
// time, each link read and followed by this program under the rules the
// kernel applies in shared sticky folders, and, where a link was followed,
// checked against the kernel's own reading of the whole name. On Linux the
// file is created without a name (O_TMPFILE); a new output is linked
// straight to its final name at commit, and reopened there for a moment so
// that its last close names it; a replacement gets a hidden name just
// before it is renamed over the old file. Elsewhere, or where the file
// system refuses, it gets a hidden temporary name from the start, readable
// by its owner alone, which an ending signal removes. Temporary names are
// random. Whatever holds the final name at commit is judged by the rules
// the file there at the start was judged by.
#ifndef _WIN32

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "disk/access_list.h"
#include "disk/disk.h"
#include "disk/temp_name.h"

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
int realFstatatx(int dirfd, const char* name, int flags, struct stat* st, std::uint64_t* birth,
                 std::uint64_t* attributes) {
  if (birth != nullptr) *birth = 0;
  if (attributes != nullptr) *attributes = 0;
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx x;
  if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &x) == 0) {
    // What the batch and this layer read of a struct stat, as stat gives it.
    *st = {};
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_size = static_cast<off_t>(x.stx_size);
    if (birth != nullptr && (x.stx_mask & STATX_BTIME) != 0)
      *birth = static_cast<std::uint64_t>(x.stx_btime.tv_sec) * 1000000000u + x.stx_btime.tv_nsec +
               1;
    if (attributes != nullptr) *attributes = x.stx_attributes & x.stx_attributes_mask;
    return 0;
  }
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
int realRenameNoReplace(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}
#endif
int realUnlinkat(int dirfd, const char* name, int flags) { return ::unlinkat(dirfd, name, flags); }
int realClose(int fd) { return ::close(fd); }

#ifdef O_PATH
// Looks at a name without opening the file: a device's or a FIFO's open is
// never run.
constexpr int kLook = O_PATH | O_CLOEXEC;
// Enough to create files in; a folder that may not be listed still works.
constexpr int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kLook = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0
#endif

// Links followed, at most, in the output's own name; the kernel's limit.
constexpr int kMaxLinks = 40;
// Files that take an output's name before its commit, judged one after
// another, at most: each is another program's commit of the same name.
constexpr int kJudgedAtMost = 8;
constexpr std::size_t kTempLeafSize = 64;
constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";
// statfs's type of /proc.
constexpr long kProcFs = 0x9fa0;
// The kernel's own file systems, whose files say nothing by their sizes and
// whose reads may wait for events (/proc/kmsg) or act on the system: no
// picture or palette is ever one of theirs. (statfs's types, from
// linux/magic.h.)
constexpr long kPseudoFs[] = {
    kProcFs,
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0x62656570,  // configfs
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0x19800202,  // mqueue
    0x67596969,  // rpc_pipefs
    0x6e667364,  // nfsd
    0x07655821,  // resctrl
    0xabba1974,  // xenfs
};

// True when the open file `fd` is on one of the kernel's own file systems,
// or the system cannot say which it is on.
bool onPseudoFs(int fd) {
  const long type = disk.fsType(fd);
  if (type == -1) return true;
  for (long pseudo : kPseudoFs)
    if (type == pseudo) return true;
  return false;
}

// The temporary name an output may have, for the signal handler, which
// removes it only while it names this file (tempDevice, tempNumber): so a
// handler that runs just before the name is given, or just after it is
// renamed away, removes nothing, and no signal need be held back around
// either. The rest is written while tempArmed is 0, so the handler never
// sees half of it.
volatile std::sig_atomic_t tempArmed = 0;
int tempDir = -1;
char tempLeaf[kTempLeafSize];
std::uint64_t tempDevice;
std::uint64_t tempNumber;

// The signals whose default action ends the process and that another
// process, a terminal or a limit sends: each removes the named temporary
// first. (SIGPIPE and SIGXFSZ are ignored instead; the real-time signals
// are added where they are set up.)
const int kEnding[] = {
    SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

template <class F>
void forEachEndingSignal(F f) {
  for (int sig : kEnding) f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

extern "C" void onEndingSignal(int sig) {
  struct stat st;
  if (tempArmed && ::fstatat(tempDir, tempLeaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(st.st_dev) == tempDevice &&
      static_cast<std::uint64_t>(st.st_ino) == tempNumber)
    ::unlinkat(tempDir, tempLeaf, 0);
  // Ends the program by the same signal, so that its parent (a shell loop)
  // sees what happened.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Holds the ending signals back while it lives: around a named temporary's
// creation, whose identity the handler cannot know until it exists.
struct EndingSignalsHeld {
  sigset_t old;
  EndingSignalsHeld() {
    // Made once: a batch blocks them at every commit.
    static const sigset_t set = [] {
      sigset_t all;
      sigemptyset(&all);
      forEachEndingSignal([&all](int sig) { sigaddset(&all, sig); });
      return all;
    }();
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Tells the handler that the file `id` may have the name `leaf` in `dirfd`.
void arm(int dirfd, const char* leaf, const FileId& id) {
  tempArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(tempLeaf, leaf, std::strlen(leaf) + 1);
  tempDir = dirfd;
  tempDevice = id.device;
  tempNumber = id.number;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tempArmed = 1;
}

// The name /proc gives the open file `fd`, through which a file that has
// no name of its own can be linked in.
struct ProcName {
  char name[32];
  explicit ProcName(int fd) { std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd); }
};

// Whether this process may link a file in from its descriptor alone
// (AT_EMPTY_PATH): a matter of its privileges, which a run never changes,
// so asked once, of the first unnamed file. Linking onto ".", which
// exists, tells a permitted link (EEXIST) from a refused one. The answer
// belongs to the linkat it came from: tests put others in its place.
bool linksFromDescriptor(int fd, int dirfd) {
  static decltype(disk.linkat) askedOf = nullptr;
  static bool permitted = false;
  if (askedOf != disk.linkat) {
    permitted = disk.linkat(fd, "", dirfd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
    askedOf = disk.linkat;
  }
  return permitted;
}

// Gives the unnamed file `fd` the name `leaf` in `dirfd`: straight from the
// descriptor where the system allows it, else through /proc. Returns -1
// with errno set (EEXIST when the name is taken).
int linkUnnamed(int fd, int dirfd, const char* leaf) {
  if (linksFromDescriptor(fd, dirfd)) return disk.linkat(fd, "", dirfd, leaf, AT_EMPTY_PATH);
  return disk.linkat(AT_FDCWD, ProcName(fd).name, dirfd, leaf, AT_SYMLINK_FOLLOW);
}

// True when an unnamed file `fd` of folder `dirfd` can be given a name at
// commit: from the descriptor, or else through /proc, which may be absent
// (a chroot, a small container).
bool canLinkUnnamed(int fd, int dirfd) {
  return linksFromDescriptor(fd, dirfd) ||
         disk.faccessat(AT_FDCWD, ProcName(fd).name, F_OK, 0) == 0;
}

FileId identity(const struct stat& st) {
  FileId id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.number = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

// The run's next temporary name: its key is drawn once, from the system's
// random source, so another user who sees or guesses any number of them,
// or knows the process, cannot name the next one beforehand. Where the
// system gives no randomness (no getrandom, no /dev/urandom) the key is
// what the process knows of the moment, which is guessable but still
// never stops a run: a taken name is passed over.
void nextTempName(char* leaf) {
  static std::uint64_t serial = 0;
  static const struct Key {
    std::uint64_t words[2] = {};
    Key() {
      bool drawn = false;
#ifdef __linux__
      drawn = ::getrandom(words, sizeof words, 0) == static_cast<ssize_t>(sizeof words);
#endif
      if (!drawn) {
        int fd = disk.open("/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
        drawn = fd >= 0 && disk.read(fd, words, sizeof words) == static_cast<long>(sizeof words);
        if (fd >= 0) disk.close(fd);
      }
      if (!drawn) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        words[0] = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                   static_cast<std::uint64_t>(now.tv_nsec);
        words[1] = static_cast<std::uint64_t>(::getpid()) ^
                   reinterpret_cast<std::uintptr_t>(&serial);
      }
    }
  } key;
  tempName(key.words, serial++, leaf);
}

// Gives the open file `fd` a new hidden name in `out`'s folder: linked in
// when `fd` has no name yet (it is then the file out.written), else created
// readable by its owner alone, with the ending signals held. Returns the
// descriptor (fd itself when linking), or -1.
int nameTemporary(OutFile& out, int fd) {
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    char leaf[kTempNameSize];
    nextTempName(leaf);
    int got;
    if (fd >= 0) {
      // Armed before the link: a signal just after it finds the name ours.
      arm(out.dirfd, leaf, out.written);
      got = linkUnnamed(fd, out.dirfd, leaf) == 0 ? fd : -1;
    } else {
      got = disk.openat(out.dirfd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (got >= 0) {
        struct stat st;
        if (disk.fstat(got, &st) != 0) {
          disk.unlinkat(out.dirfd, leaf, 0);
          disk.close(got);
          return -1;
        }
        arm(out.dirfd, leaf, identity(st));
      }
    }
    if (got >= 0) {
      out.tempLeaf = leaf;
      return got;
    }
    tempArmed = 0;
    // Someone else's file of that name: left alone, the next name tried.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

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

// Owns a descriptor for the length of a walk (AT_FDCWD, or one of its own).
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) disk.close(fd);
  }
  void reset(int f) {
    if (fd >= 0) disk.close(fd);
    fd = f;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The root folder, reached by climbing from the working folder rather than
// by the name "/", which an emulator mapping absolute names to another
// system's tree (qemu-user's -L) takes for that tree's top; by name only
// where the climb is barred. Returns -1 when neither works.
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

// Finds the folder and the name in it that `name` leads to, reading and
// following links one name at a time, as the kernel would but under the
// sticky-folder rules whatever the system's settings. Sets out.dirfd and
// out.leaf, and `old` and `exists` to what is there, and `linked` when a
// link was followed on the way. Returns 1 when the name cannot be followed
// to a place a file could be, or leads through a link an ordinary open in
// a shared folder would not follow.
int findOutput(const char* name, OutFile& out, struct stat& old, bool& exists, bool& linked,
               Fd& look) {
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
      out.leaf = part;
      out.dirfd = folder.release();
      exists = there != nullptr;
      if (exists) old = *there;
      look.reset(here.release());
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
      linked = true;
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

// True when a call on extended attributes failed with `err` because the
// file system keeps none.
bool keepsNoAttributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// True when `id` is a file open as an input now.
bool isOpenInput(const FileId& id) {
  for (const InFile* in = openInputs; in != nullptr; in = in->older)
    if (in->fd >= 0 && sameFile(in->id, id)) return true;
  return false;
}

// Where the old file's attributes are read: its open descriptor, or /proc's
// name of a look at it (`proc`, else null).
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
  // Reads attribute `key` into `value`, growing it as needed. Returns the
  // length, or -1.
  auto get = [&from, &value](const char* key) -> long {
    for (;;) {
      long n = from.get(key, value.data(), value.size());
      if (n >= 0 || errno != ERANGE) return n;
      long need = from.get(key, nullptr, 0);
      if (need < 0) return -1;
      value.resize(static_cast<std::size_t>(need) + 1);
    }
  };
  for (std::size_t at = 0; at < names.size();) {
    const std::string key = names.c_str() + at;
    at += key.size() + 1;
    const bool acl = key == kAclAccess;
    if (!acl && key.compare(0, 5, "user.") != 0) continue;
    long n = get(key.c_str());
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return 1;
    }
    std::string got(value.data(), static_cast<std::size_t>(n));
    if (acl) {
      out.oldHasAcl = true;
      out.oldAcl = std::move(got);
    } else {
      out.oldAttributes.emplace_back(key, std::move(got));
    }
  }
  return 0;
}

// What the old regular file `old` in out's folder, looked at as `look`
// (-1 where the system cannot look without opening), is and holds that its
// replacement must keep. Returns 1 when it cannot be read.
int noteOldFile(int look, const struct stat& old, OutFile& out) {
  out.replaces = true;
  out.oldMode = old.st_mode & 07777;
  out.oldOwner = old.st_uid;
  out.oldGroup = old.st_gid;
  out.oldId = identity(old);
  out.oldHasAcl = false;
  out.oldAcl.clear();
  out.oldAttributes.clear();
#ifdef O_PATH
  // Read through /proc's name of the look, which leads the kernel to the
  // very file whose type was checked, and opens nothing; by name only
  // where there is no /proc.
  if (look >= 0) {
    const ProcName proc(look);
    if (readOldAttributes(AttributeSource{-1, proc.name}, out) == 0) return 0;
    if (errno != ENOENT) return 1;
    out.oldHasAcl = false;
    out.oldAttributes.clear();
  }
#else
  (void)look;
#endif
  // Opened, without truncating, only to read its attributes, non-blocking,
  // as the name may lead to a FIFO by now, and then compared; a file this
  // user may write but not read is opened for writing.
  int fd = disk.openat(out.dirfd, out.leaf.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0 && errno == EACCES)
    fd = disk.openat(out.dirfd, out.leaf.c_str(),
                     O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return 1;
  Fd file(fd);
  struct stat st;
  if (disk.fstat(fd, &st) != 0 || !sameFile(identity(st), identity(old))) return 1;
  return readOldAttributes(AttributeSource{fd, nullptr}, out);
}

// Whether the file `old`, looked at as `look`, at out's final name may be
// replaced, by the rules an ordinary open of the name would meet; notes it
// when it may. Asked of the file there at the start, and again of any file
// that takes the name before commit. Returns 2 when it is one of the
// `openInputs`, 1 when it may not be replaced.
int judgeOldFile(int look, const struct stat& old, OutFile& out) {
  if (isOpenInput(identity(old))) return 2;
  // Folders, devices, FIFOs and sockets are left as they are.
  if (!S_ISREG(old.st_mode)) return 1;
  // This user's own file is trusted anywhere; another's, by its folder.
  struct stat folder;
  if (old.st_uid != effectiveUser() &&
      (lookAtFolder(out.dirfd, folder) != 0 || untrusted(old, folder)))
    return 1;
  // Opening a write-protected file for writing would fail: replacing it
  // must too.
  if (disk.faccessat(out.dirfd, out.leaf.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return 1;
  return noteOldFile(look, old, out);
}

// False when the file `fd` surely has no access ACL: looking costs the
// kernel less than removing, which on some file systems writes to the
// journal even where there is nothing to remove.
bool hasAcl(int fd) {
  if (disk.fgetxattr(fd, kAclAccess, nullptr, 0) >= 0) return true;
  return errno != ENODATA && !keepsNoAttributes(errno);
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
  if (now.st_uid != out.oldOwner || now.st_gid != out.oldGroup) {
    if (disk.fchown(fd, out.oldOwner, out.oldGroup) != 0)
      disk.fchown(fd, static_cast<uid_t>(-1), out.oldGroup);
    if (disk.fstat(fd, &now) != 0) return 1;
  }
  // Set-id and sticky bits are never carried over; when the owner is this
  // user instead, nothing this user's umask withholds is given either.
  mode_t mode = out.oldMode & 0777;
  if (now.st_uid != out.oldOwner) mode &= ~currentUmask();
  if (out.oldHasAcl) {
    if (disk.fsetxattr(fd, kAclAccess, out.oldAcl.data(), out.oldAcl.size(), 0) != 0) return 1;
  } else if (hasAcl(fd) && disk.fremovexattr(fd, kAclAccess) != 0 && errno != ENODATA &&
             !keepsNoAttributes(errno)) {
    // A folder's default ACL, inherited, that the old file did not have.
    return 1;
  }
  for (const auto& [key, value] : out.oldAttributes)
    if (disk.fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0) return 1;
  // Taking an inherited ACL off leaves the mode `now` saw, whose group
  // bits were its mask; one just set may have changed it.
  const bool modeIsRight = !out.oldHasAcl && (now.st_mode & 07777) == mode;
  if (!modeIsRight && disk.fchmod(fd, mode) != 0) {
    // Some file systems refuse every chmod: enough when the file is no
    // wider than it should be, which a new file, made for its owner alone,
    // usually is.
    if (disk.fstat(fd, &now) != 0 || !noWider(now.st_mode, mode)) return 1;
  }
  return 0;
}

// Reads the ACL `key` of the file open as `fd`, or, with `fd` -1, of the
// file `path`. Returns 0 with `has` set and the ACL in `acl`, or with `has`
// false when the file (or its file system) has none; 1 when it cannot be
// read, or is no ACL.
int readAcl(int fd, const char* path, const char* key, Acl& acl, bool& has) {
  has = false;
  // Room for the usual few entries; more are asked for.
  std::string value(128, '\0');
  auto get = [&](void* buf, std::size_t n) {
    return fd >= 0 ? disk.fgetxattr(fd, key, buf, n) : disk.getxattr(path, key, buf, n);
  };
  for (;;) {
    long n = get(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno == ENODATA || keepsNoAttributes(errno)) return 0;
    if (errno != ERANGE) return 1;
    long need = get(nullptr, 0);
    if (need < 0) return 1;
    value.resize(static_cast<std::size_t>(need) + 8);
  }
  if (!parseAcl(value, acl)) return 1;
  has = true;
  return 0;
}

// The access of the file open as `fd`, of owner, group and mode as given:
// its ACL, or its mode bits. Returns 1 when its ACL cannot be read.
int accessOf(int fd, uid_t owner, gid_t group, mode_t mode, FileAccess& access) {
  access.owner = owner;
  access.group = group;
  bool hasAcl;
  if (readAcl(fd, nullptr, kAclAccess, access.acl, hasAcl) != 0) return 1;
  if (!hasAcl) access.acl = aclOfMode(mode);
  return 0;
}

// The default ACL of the folder `dirfd` (AT_FDCWD too), which it may be
// open only to be found in: read by name through /proc, or where there is
// none, through the folder opened for reading.
int readFolderDefault(int dirfd, Acl& acl, bool& has) {
  if (dirfd == AT_FDCWD) return readAcl(-1, ".", kAclDefault, acl, has);
  if (readAcl(-1, ProcName(dirfd).name, kAclDefault, acl, has) == 0) return 0;
  if (errno != ENOENT) return 1;
  Fd folder(disk.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return folder.fd < 0 ? 1 : readAcl(folder.fd, nullptr, kAclDefault, acl, has);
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

// Closes the new output, just linked to its final name, so that a watcher
// of the folder sees it closed after writing under that name, as any
// writer's file is: the unnamed file's own close names no file there. The
// name is looked at, and reopened for writing through the descriptor
// looked at only when it is still this output, which is closed last.
// Where it cannot be (no /proc, a mode without the owner's write) the
// output stands all the same, closed under no name. Returns 1, the output
// gone again, when the close fails.
int closeLinked(OutFile& out) {
  int fd = out.fd;
  out.fd = -1;
  int again = -1;
#ifdef O_PATH
  Fd look(disk.openat(out.dirfd, out.leaf.c_str(), kLook | O_NOFOLLOW, 0));
  struct stat st;
  if (look.fd >= 0 && disk.fstat(look.fd, &st) == 0 && S_ISREG(st.st_mode) &&
      sameFile(identity(st), out.written))
    again = disk.open(ProcName(look.fd).name, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
#endif
  bool closed = disk.close(fd) == 0;
  if (again >= 0) disk.close(again);
  if (closed) return 0;
  disk.unlinkat(out.dirfd, out.leaf.c_str(), 0);
  return 1;
}

// True when the folder `dirfd` is append-only (chattr +a): a name given
// there can be neither renamed nor removed again, so a temporary name
// would stay for good. Where the system cannot say, false: the rename then
// fails as it would have.
bool appendOnlyFolder(int dirfd) {
#ifdef STATX_ATTR_APPEND
  struct stat st;
  std::uint64_t attributes = 0;
  return disk.fstatatx(dirfd, "", AT_EMPTY_PATH, &st, nullptr, &attributes) == 0 &&
         (attributes & STATX_ATTR_APPEND) != 0;
#else
  (void)dirfd;
  return false;
#endif
}

// Judges the file that has out's final name now, as createOutput judged the
// one there at the start, and gives the output what that file holds in its
// place. Returns 1 when it may not be replaced.
int judgeAgain(OutFile& out) {
  struct stat now;
#ifdef O_PATH
  Fd look(disk.openat(out.dirfd, out.leaf.c_str(), kLook | O_NOFOLLOW, 0));
  if (look.fd < 0 || disk.fstat(look.fd, &now) != 0) return 1;
#else
  Fd look(-1);
  if (disk.fstatat(out.dirfd, out.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return 1;
#endif
  const auto before = std::move(out.oldAttributes);
  if (judgeOldFile(look.fd, now, out) != 0 || appendOnlyFolder(out.dirfd)) return 1;
  // Attributes the file judged before had, and this one has not, come off.
  for (const auto& kept : before) {
    bool still = false;
    for (const auto& held : out.oldAttributes) still = still || held.first == kept.first;
    if (!still && disk.fremovexattr(out.fd, kept.first.c_str()) != 0 && errno != ENODATA)
      return 1;
  }
  struct stat seen;
  if (disk.fstat(out.fd, &seen) != 0) return 1;
  return keepOldAccess(out, seen);
}

// Renames `from` to `to` in `dirfd` unless `to` exists (EEXIST); where the
// system cannot promise that, renames when `to` is still free a moment
// before.
int renameNoReplace(int dirfd, const char* from, const char* to) {
  int r = disk.renameNoReplace(dirfd, from, dirfd, to);
  if (r == 0 || (errno != EINVAL && errno != ENOSYS)) return r;
  struct stat st;
  if (disk.fstatat(dirfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return errno == ENOENT ? disk.renameat(dirfd, from, dirfd, to) : -1;
}

}  // namespace

Disk disk = {realOpen,         realOpenat,       realFcntl,      realFstat,
             realFstatat,      realFstatatx,     realReadlinkat, realFsType,
             realFaccessat,    realRead,         realWrite,      realFchown,
             realFchmod,       realFgetxattr,    realFsetxattr,  realFlistxattr,
             realGetxattr,     realListxattr,    realFremovexattr, realLinkat,
             realRenameat,     realRenameNoReplace, realUnlinkat, realClose};

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free number is taken, which is this one.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  // A closed pipe on stderr, or a file-size limit, fails that one write.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  forEachEndingSignal([](int sig) {
    struct sigaction old;
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = onEndingSignal;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  });
}

OutFile::~OutFile() {
  if (fd >= 0) disk.close(fd);
  if (!tempLeaf.empty()) {
    disk.unlinkat(dirfd, tempLeaf.c_str(), 0);
    tempArmed = 0;
  }
  if (dirfd >= 0) disk.close(dirfd);
}

int openInput(const char* name, InFile& in) {
  // Looked at before it is opened: only a regular file is.
  Fd look(disk.open(name, kLook, 0));
  struct stat seen;
  if (look.fd < 0 || disk.fstat(look.fd, &seen) != 0 || !S_ISREG(seen.st_mode) ||
      onPseudoFs(look.fd))
    return 1;
#ifdef O_PATH
  // Opened through the descriptor looked at, so it is the same file; by
  // its name again only where there is no /proc, then compared.
  in.fd = disk.open(ProcName(look.fd).name, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  bool byName = in.fd < 0 && errno == ENOENT;
#else
  bool byName = true;
#endif
  // By name, non-blocking: the name may lead to a FIFO by now.
  if (byName) in.fd = disk.open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (in.fd < 0) return 1;
  struct stat st;
  if (disk.fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !sameFile(identity(st), identity(seen)))
    return 1;
  in.id = identity(st);
  in.mode = st.st_mode;
  in.owner = st.st_uid;
  in.group = st.st_gid;
  in.size = static_cast<std::uint64_t>(st.st_size);
  if (!byName) return 0;
  int flags = disk.fcntl(in.fd, F_GETFL, 0);
  if (flags == -1 || disk.fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return 1;
  return 0;
}

int createOutput(const char* name, const InFile& picture, OutFile& out) {
  struct stat old {};
  bool exists = false, linked = false;
  Fd look(-1);
  if (findOutput(name, out, old, exists, linked, look) != 0 ||
      (linked && !kernelAgrees(name, old, exists)))
    return 1;
  if (exists) {
    if (int refused = judgeOldFile(look.fd, old, out); refused != 0) return refused;
    // Replacing takes a temporary name, which such a folder would keep.
    if (appendOnlyFolder(out.dirfd)) return 1;
  }
  // A new output is no more open than its picture: the owner may always
  // read and rewrite it, group and others only what they may of the
  // picture, which its ACL may say better than its mode. The umask, or the
  // folder's default ACL, applies as ever; a replacement takes the old
  // file's access instead, at commit.
  const mode_t picMode = picture.fd >= 0 ? picture.mode : 0666;
  const mode_t wanted = 0666 & (picMode | 0600);
  const bool narrowed = !out.replaces && picture.fd >= 0;
  FileAccess given;
  if (narrowed && accessOf(picture.fd, picture.owner, picture.group, picture.mode, given) != 0)
    return 1;

#ifdef O_TMPFILE
  // Unnamed, it cannot be opened by anyone else: it may be made with its
  // final access at once, as the kernel gives a new file here, narrowed to
  // the picture's.
  int fd = disk.openat(out.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, wanted);
  if (fd >= 0) {
    if (canLinkUnnamed(fd, out.dirfd)) {
      out.fd = fd;
      if (!narrowed) return 0;
      struct stat st;
      FileAccess access;
      if (disk.fstat(fd, &st) != 0 || accessOf(fd, st.st_uid, st.st_gid, st.st_mode, access) != 0)
        return 1;
      const Acl made = access.acl;
      narrowToPicture(access, given);
      return access.acl == made ? 0 : setAccess(fd, access.acl, st);
    }
    disk.close(fd);
  }
#endif
  // Named, it is its owner's alone until commit; then it takes what a new
  // file made here with the mode `wanted` would have, narrowed to the
  // picture's. The umask applies on top of a default ACL: FUSE file
  // systems, which have no unnamed files, apply it so themselves. Never
  // where the name would stay.
  if (!exists && appendOnlyFolder(out.dirfd)) return 1;
  {
    EndingSignalsHeld held;
    out.fd = nameTemporary(out, -1);
  }
  if (out.fd < 0) return 1;
  if (out.replaces) return 0;
  struct stat st;
  Acl folderDefault;
  bool inherits;
  if (disk.fstat(out.fd, &st) != 0 || readFolderDefault(out.dirfd, folderDefault, inherits) != 0)
    return 1;
  const mode_t mode = wanted & ~currentUmask();
  FileAccess access{st.st_uid, st.st_gid,
                    inherits ? newFileAcl(folderDefault, mode) : aclOfMode(mode)};
  if (narrowed) narrowToPicture(access, given);
  out.newMode = static_cast<mode_t>(modeOfAcl(access.acl));
  if (!isMinimal(access.acl)) out.newAcl = aclBytes(access.acl);
  return 0;
}

int commitOutput(OutFile& out) {
  // Looked at once: a chmod that fails leaves the mode as it was. Its
  // birth time tells it from a later file given the same number.
  struct stat seen;
  std::uint64_t birth;
  if (disk.fstatatx(out.fd, "", AT_EMPTY_PATH, &seen, &birth, nullptr) != 0) return 1;
  out.written = identity(seen);
  out.written.birth = birth;
  if (out.replaces) {
    if (keepOldAccess(out, seen) != 0) return 1;
  } else if (!out.tempLeaf.empty()) {
    // A named new output, its owner's alone until now.
    if (out.newAcl.empty() ? disk.fchmod(out.fd, out.newMode) != 0 &&
                                 !noWider(seen.st_mode, out.newMode)
                           : disk.fsetxattr(out.fd, kAclAccess, out.newAcl.data(),
                                            out.newAcl.size(), 0) != 0)
      return 1;
  }
  if (!out.replaces && out.tempLeaf.empty()) {
    // A new output takes its final name straight away: nothing is ever
    // left under another name.
    if (linkUnnamed(out.fd, out.dirfd, out.leaf.c_str()) == 0) return closeLinked(out);
    if (errno != EEXIST) return 1;
  }
  // The file replaced is the one judged, not one put there since; looked
  // at again before the output takes a second name, so that the moment it
  // has one is as short as it can be. A file that took the name meanwhile
  // (the first one there, for a new output, or another program's
  // replacement) is judged as the file there at the start would have
  // been, and left as it is where that one would have been.
  bool free = false;
  for (int judged = 0;; ++judged) {
    struct stat now;
    if (disk.fstatat(out.dirfd, out.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      // A named new output whose name is still free takes it, without
      // replacing anything that takes it in between.
      if (errno != ENOENT || out.replaces) return 1;
      free = true;
      break;
    }
    if (out.replaces && sameFile(identity(now), out.oldId)) break;
    if (judged == kJudgedAtMost || judgeAgain(out) != 0) return 1;
  }
  if (out.tempLeaf.empty() && nameTemporary(out, out.fd) < 0) return 1;
  int fd = out.fd;
  out.fd = -1;
  if (disk.close(fd) != 0) return 1;
  const int renamed =
      free ? renameNoReplace(out.dirfd, out.tempLeaf.c_str(), out.leaf.c_str())
           : disk.renameat(out.dirfd, out.tempLeaf.c_str(), out.dirfd, out.leaf.c_str());
  if (renamed != 0) return 1;
  out.tempLeaf.clear();
  tempArmed = 0;
  return 0;
}

int inputIdentity(const InFile& in, FileId& id) {
  id = in.id;
  return in.fd >= 0 ? 0 : 1;
}

int fileIdentity(const char* name, FileId& id) {
  struct stat st;
  std::uint64_t birth;
  if (disk.fstatatx(AT_FDCWD, name, 0, &st, &birth, nullptr) != 0) return 1;
  id = identity(st);
  id.birth = birth;
  return 0;
}

#endif  // !_WIN32
