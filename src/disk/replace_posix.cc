// Creating, naming and committing an output on POSIX systems, so that the
// final name is only ever touched by the commit, and then only while it
// holds the file judged (or one judged by the same rules): the output is
// unnamed, or under a random hidden name, until then, and gone again on
// every path that does not commit.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstring>

#include "disk/posix_internal.h"
#include "disk/temp_name.h"

namespace {

using namespace posix_detail;

// Files that take an output's name before its commit, judged one after
// another, at most: each is another program's commit of the same name.
constexpr int kJudgedAtMost = 8;

// Whether this process may link a file in from its descriptor alone
// (AT_EMPTY_PATH): a matter of its privileges, which a run never changes,
// so asked once, of the first unnamed file. Linking onto ".", which
// exists, tells a permitted link (EEXIST) from a refused one. The answer
// belongs to the linkat it came from, and is asked again of another: a
// test seam, since tests put their own linkat in the table to refuse
// either way of linking, and a cache kept for the whole run would answer
// them with the real call's answer. In a run the table never changes, so
// the question is still asked once.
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
      arm(out.place.dirfd, leaf, out.written);
      got = linkUnnamed(fd, out.place.dirfd, leaf) == 0 ? fd : -1;
    } else {
      got = disk.openat(out.place.dirfd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (got >= 0) {
        struct stat st;
        if (disk.fstat(got, &st) != 0) {
          disk.unlinkat(out.place.dirfd, leaf, 0);
          disk.close(got);
          return -1;
        }
        arm(out.place.dirfd, leaf, identity(st));
      }
    }
    if (got >= 0) {
      out.tempLeaf = leaf;
      return got;
    }
    disarm();
    // Someone else's file of that name: left alone, the next name tried.
    if (errno != EEXIST) return -1;
  }
  return -1;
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
  Fd look(disk.openat(out.place.dirfd, out.place.leaf.c_str(), kLook | O_NOFOLLOW, 0));
  struct stat st;
  if (look.fd >= 0 && disk.fstat(look.fd, &st) == 0 && S_ISREG(st.st_mode) &&
      sameFile(identity(st), out.written))
    again = disk.open(ProcName(look.fd).name, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
#endif
  bool closed = disk.close(fd) == 0;
  if (again >= 0) disk.close(again);
  if (closed) return 0;
  disk.unlinkat(out.place.dirfd, out.place.leaf.c_str(), 0);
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
  Fd look(disk.openat(out.place.dirfd, out.place.leaf.c_str(), kLook | O_NOFOLLOW, 0));
  if (look.fd < 0 || disk.fstat(look.fd, &now) != 0) return 1;
#else
  Fd look(-1);
  if (disk.fstatat(out.place.dirfd, out.place.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return 1;
#endif
  const auto before = std::move(out.old.attributes);
  if (judgeOldFile(look.fd, now, out) != CreateResult::ok || appendOnlyFolder(out.place.dirfd))
    return 1;
  // Attributes the file judged before had, and this one has not, come off.
  for (const auto& kept : before) {
    bool still = false;
    for (const auto& held : out.old.attributes) still = still || held.first == kept.first;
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

using namespace posix_detail;

OutFile::~OutFile() {
  if (fd >= 0) disk.close(fd);
  if (!tempLeaf.empty()) {
    disk.unlinkat(place.dirfd, tempLeaf.c_str(), 0);
    disarm();
  }
  if (place.dirfd >= 0) disk.close(place.dirfd);
}

CreateResult createOutput(const char* name, const InFile& picture, OutFile& out) {
  const FoundPlace found = findOutput(name, out.place);
  if (!found.found || (found.linked && !kernelAgrees(name, found.old, found.exists)))
    return CreateResult::refused;
  const bool exists = found.exists;
  if (exists) {
    if (CreateResult judged = judgeOldFile(found.look.fd, found.old, out);
        judged != CreateResult::ok)
      return judged;
    // Replacing takes a temporary name, which such a folder would keep.
    if (appendOnlyFolder(out.place.dirfd)) return CreateResult::refused;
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
    return CreateResult::refused;

#ifdef O_TMPFILE
  // Unnamed, it cannot be opened by anyone else: it may be made with its
  // final access at once, as the kernel gives a new file here, narrowed to
  // the picture's.
  int fd = disk.openat(out.place.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, wanted);
  if (fd >= 0) {
    if (canLinkUnnamed(fd, out.place.dirfd)) {
      out.fd = fd;
      if (!narrowed) return CreateResult::ok;
      struct stat st;
      FileAccess access;
      if (disk.fstat(fd, &st) != 0 || accessOf(fd, st.st_uid, st.st_gid, st.st_mode, access) != 0)
        return CreateResult::refused;
      const Acl made = access.acl;
      narrowToPicture(access, given);
      return access.acl == made || setAccess(fd, access.acl, st) == 0 ? CreateResult::ok
                                                                      : CreateResult::refused;
    }
    disk.close(fd);
  }
#endif
  // Named, it is its owner's alone until commit; then it takes what a new
  // file made here with the mode `wanted` would have, narrowed to the
  // picture's. The umask applies on top of a default ACL: FUSE file
  // systems, which have no unnamed files, apply it so themselves. Never
  // where the name would stay.
  if (!exists && appendOnlyFolder(out.place.dirfd)) return CreateResult::refused;
  {
    EndingSignalsHeld held;
    out.fd = nameTemporary(out, -1);
  }
  if (out.fd < 0) return CreateResult::refused;
  if (out.replaces) return CreateResult::ok;
  struct stat st;
  Acl folderDefault;
  bool inherits;
  if (disk.fstat(out.fd, &st) != 0 ||
      readFolderDefault(out.place.dirfd, folderDefault, inherits) != 0)
    return CreateResult::refused;
  const mode_t mode = wanted & ~currentUmask();
  FileAccess access{st.st_uid, st.st_gid,
                    inherits ? newFileAcl(folderDefault, mode) : aclOfMode(mode)};
  if (narrowed) narrowToPicture(access, given);
  out.newMode = static_cast<mode_t>(modeOfAcl(access.acl));
  if (!isMinimal(access.acl)) out.newAcl = aclBytes(access.acl);
  return CreateResult::ok;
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
    if (linkUnnamed(out.fd, out.place.dirfd, out.place.leaf.c_str()) == 0) return closeLinked(out);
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
    if (disk.fstatat(out.place.dirfd, out.place.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      // A named new output whose name is still free takes it, without
      // replacing anything that takes it in between.
      if (errno != ENOENT || out.replaces) return 1;
      free = true;
      break;
    }
    if (out.replaces && sameFile(identity(now), out.old.id)) break;
    if (judged == kJudgedAtMost || judgeAgain(out) != 0) return 1;
  }
  if (out.tempLeaf.empty() && nameTemporary(out, out.fd) < 0) return 1;
  int fd = out.fd;
  out.fd = -1;
  if (disk.close(fd) != 0) return 1;
  const int renamed =
      free ? renameNoReplace(out.place.dirfd, out.tempLeaf.c_str(), out.place.leaf.c_str())
           : disk.renameat(out.place.dirfd, out.tempLeaf.c_str(), out.place.dirfd,
                           out.place.leaf.c_str());
  if (renamed != 0) return 1;
  out.tempLeaf.clear();
  disarm();
  return 0;
}

#endif  // !_WIN32
