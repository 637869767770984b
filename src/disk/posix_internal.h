// What the POSIX files of the file layer share, and nothing else includes:
// the descriptor owner, the open flags, a file's identity from its stat,
// /proc's name of a descriptor, and the functions one of those files keeps
// for the others.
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
//
//   posix_calls.cc          the `disk` table and its real calls
//   input_posix.cc          inputs: only regular files, never the kernel's own
//   output_place_posix.cc   where an output may go, and what it may replace
//   kept_access_posix.cc    the access a new or replacing output is given
//   ending_signals_posix.cc the ending signals and the temporary they remove
//   replace_posix.cc        creating, naming and committing an output
#pragma once
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "disk/access_list.h"
#include "disk/disk.h"

namespace posix_detail {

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

constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";
// statfs's type of /proc.
constexpr long kProcFs = 0x9fa0;

// The name /proc gives the open file `fd`, through which a file that has
// no name of its own can be linked in.
struct ProcName {
  char name[32];
  explicit ProcName(int fd) { std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd); }
};

inline FileId identity(const struct stat& st) {
  FileId id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.number = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

// Owns a descriptor for the length of a walk (AT_FDCWD, or one of its own).
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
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

// True when a call on extended attributes failed with `err` because the
// file system keeps none.
inline bool keepsNoAttributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// ending_signals_posix.cc

// Holds the ending signals back while it lives: around a named temporary's
// creation, whose identity the handler cannot know until it exists.
struct EndingSignalsHeld {
  sigset_t old;
  EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld();
};

// Tells the handler that the file `id` may have the name `leaf` in `dirfd`.
void arm(int dirfd, const char* leaf, const FileId& id);

// Tells the handler that no temporary name is this run's any more.
void disarm();

// output_place_posix.cc

// What findOutput found at the end of an output's name.
struct FoundPlace {
  bool found = false;   // the name leads to a place a file could be
  bool exists = false;  // a file is there, as `old`
  bool linked = false;  // a link was followed on the way
  struct stat old {};
  Fd look{-1};  // `old`, looked at without opening it where the system can
};

// Finds the folder and the name in it that `name` leads to, reading and
// following links one name at a time, as the kernel would but under the
// sticky-folder rules whatever the system's settings, and sets `place` to
// them. Not found when the name cannot be followed to a place a file could
// be, or leads through a link an ordinary open in a shared folder would
// not follow.
FoundPlace findOutput(const char* name, Place& place);

// True when the kernel, reading `name` itself for this process, finds the
// file `findOutput` found (`old`, or no file when `exists` is false): a
// link under /proc (a descriptor, a process's folder) leads where no text
// a link holds says, and a link changed since is caught here too. Asked
// only of names that went through a link: without one, findOutput's walk
// is the kernel's own, folder by folder.
bool kernelAgrees(const char* name, const struct stat& old, bool exists);

// Whether the file `old`, looked at as `look`, at out's final name may be
// replaced, by the rules an ordinary open of the name would meet; reads
// what it holds when it may (readOldFile). Asked of the file there at the
// start, and again of any file that takes the name before commit. Returns
// replacesInput when it is one of the `openInputs`, refused when it may
// not be replaced.
CreateResult judgeOldFile(int look, const struct stat& old, OutFile& out);

// kept_access_posix.cc

// Reads into out.old what the old regular file `old` in out's folder,
// looked at as `look` (-1 where the system cannot look without opening),
// is and holds that its replacement must keep, and sets out.replaces.
// Where it must open the file to read it, it checks that the file opened
// is still `old`. Returns 1 when it cannot be read, or is another file.
int readOldFile(int look, const struct stat& old, OutFile& out);

// True when a file of mode `now` gives nobody a permission that mode
// `allowed` does not.
bool noWider(mode_t now, mode_t allowed);

// This process's umask, which it never changes.
mode_t currentUmask();

// Gives the committed file, as `now` sees it, the access ACL and
// attributes of the old one, and its owner, group and permissions where it
// can. Returns 1 when the file would give access the old one did not.
int keepOldAccess(OutFile& out, struct stat now);

// The access of the file open as `fd`, of owner, group and mode as given:
// its ACL, or its mode bits. Returns 1 when its ACL cannot be read.
int accessOf(int fd, uid_t owner, gid_t group, mode_t mode, FileAccess& access);

// The default ACL of the folder `dirfd` (AT_FDCWD too), which it may be
// open only to be found in: read by name through /proc, or where there is
// none, through the folder opened for reading.
int readFolderDefault(int dirfd, Acl& acl, bool& has);

// Gives the open file `fd` the access `acl`: as mode bits where it says no
// more, else as its access ACL. A file system that refuses every chmod is
// enough when the file, as `now`, is no wider already. Returns 1 when that
// fails.
int setAccess(int fd, const Acl& acl, const struct stat& now);

}  // namespace posix_detail

#endif  // !_WIN32
