// The file layer under faults of every call it makes, and under signals.
// POSIX only: the Windows build is tested under wine, end to end.
#include "disk/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "disk/access_list.h"
#include "disk/test_support.h"
#include "pcx/pcx.h"

namespace {
using namespace testing_disk;


// The descriptors this process has open.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

class DiskLayer : public ::testing::Test {
 protected:
  std::string path(const char* leaf) { return scratch.path(leaf); }
  std::vector<std::string> leaves() { return scratch.leaves(); }
  // Writes `bytes` to the output `leaf` and commits it; returns the status
  // of the first step that failed, or 0.
  int writeOutput(const char* leaf, const Bytes& bytes) {
    OutFile out;
    InFile picture;
    if (createOutput(path(leaf).c_str(), picture, out) != CreateResult::ok) return 1;
    if (writeAll(out, bytes.data(), bytes.size()) != 0) return 2;
    if (commitOutput(out) != 0) return 3;
    return 0;
  }
  ScratchDir scratch;
  const fs::path& dir = scratch.dir;
};

// Opens folders, but creates no file: a full disk.
int refuseFiles(int dirfd, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    errno = ENOSPC;
    return -1;
  }
  return refuseUnnamed(dirfd, name, flags, mode);
}

// The names of the temporaries the layer tried, in order.
std::vector<std::string> tried;
int recordNamed(int dirfd, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) tried.push_back(name);
  return refuseUnnamed(dirfd, name, flags, mode);
}
// Makes only unnamed files, and records any named one tried instead.
int failIfCreating(int dirfd, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    tried.push_back(name);
    errno = EACCES;
    return -1;
  }
  return openat(dirfd, name, flags, mode);
}
// As recordNamed, but another program takes the first name just before.
int takenFirst(int dirfd, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && tried.empty()) {
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(write(fd, "theirs", 6), 6);
    close(fd);
  }
  return recordNamed(dirfd, name, flags, mode);
}
}  // namespace

TEST_F(DiskLayer, OutputReplacesOnlyAtCommitOnEitherPath) {
  const Bytes old = {'o', 'l', 'd'}, fresh = {'n', 'e', 'w', '!', 0};
  for (bool unnamed : {true, false}) {
    DiskOverride faults;
    if (!unnamed) disk.openat = refuseUnnamed;
    spit(path("a.pcx"), old);
    {
      OutFile out;
      InFile picture;
      ASSERT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::ok) << unnamed;
      ASSERT_EQ(writeAll(out, fresh.data(), fresh.size()), 0);
      EXPECT_EQ(slurp(path("a.pcx")), old) << unnamed;
      // Unnamed, nothing new shows in the folder until commit.
      EXPECT_EQ(leaves().size(), unnamed ? 1u : 2u) << unnamed;
      ASSERT_EQ(commitOutput(out), 0);
    }
    EXPECT_EQ(slurp(path("a.pcx")), fresh) << unnamed;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx"})) << unnamed;
    // Abandoned before commit: the old file stays, nothing is left.
    {
      OutFile out;
      InFile picture;
      ASSERT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::ok);
      ASSERT_EQ(writeAll(out, old.data(), old.size()), 0);
    }
    EXPECT_EQ(slurp(path("a.pcx")), fresh) << unnamed;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx"})) << unnamed;
  }
}

TEST_F(DiskLayer, LeftoverOfTheNextTemporaryNameIsLeftAlone) {
  DiskOverride faults;
  tried.clear();
  disk.openat = takenFirst;
  ASSERT_EQ(writeOutput("a.pcx", {1, 2, 3}), 0);
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_NE(tried[0], tried[1]);
  EXPECT_EQ(slurp(path("a.pcx")), (Bytes{1, 2, 3}));
  EXPECT_EQ(slurp(dir / tried[0]), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
  EXPECT_EQ(leaves().size(), 2u);
}

// Writes and reads that misbehave as real ones may: interrupted, short,
// making no progress.
namespace {
int calls;
long interruptedOnce(int fd, const void* buf, std::size_t n) {
  if (calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return write(fd, buf, n);
}
long shortThenWhole(int fd, const void* buf, std::size_t n) {
  return write(fd, buf, calls++ == 0 && n > 3 ? 3 : n);
}
// Gives up after a few calls, so that a layer that keeps retrying fails
// the test rather than hanging it.
long noProgress(int, const void*, std::size_t) {
  if (++calls > 5) {
    errno = EIO;
    return -1;
  }
  return 0;
}
long readInterruptedOnce(int fd, void* buf, std::size_t n) {
  if (calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return read(fd, buf, n);
}
long readFailsEIO(int fd, void* buf, std::size_t n) {
  ++calls;
  return failRead(fd, buf, n);
}
long readInDribbles(int fd, void* buf, std::size_t n) {
  ++calls;
  return read(fd, buf, n < 2 ? n : 2);
}
}  // namespace

TEST_F(DiskLayer, WritesAreRetriedOnlyWhenThatCanHelp) {
  const Bytes bytes = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    const char* what;
    long (*write)(int, const void*, std::size_t);
    int status;
    int callsAtMost;
  } cases[] = {
      {"interrupted, then whole", interruptedOnce, 0, 2},
      {"short, then the rest", shortThenWhole, 0, 2},
      {"no progress and no error", noProgress, 2, 1},
  };
  for (const Case& c : cases) {
    DiskOverride faults;
    disk.write = c.write;
    calls = 0;
    EXPECT_EQ(writeOutput("a.pcx", bytes), c.status) << c.what;
    EXPECT_LE(calls, c.callsAtMost) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(slurp(path("a.pcx")), bytes) << c.what;
    }
  }
}

TEST_F(DiskLayer, ReadsAreRetriedOnlyWhenInterrupted) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7};
  spit(path("in"), bytes);
  struct Case {
    const char* what;
    long (*read)(int, void*, std::size_t);
    long want;
    int calls;
  } cases[] = {
      {"interrupted once", readInterruptedOnce, 7, 3},  // EINTR, the data, end of file
      {"a hardware error", readFailsEIO, -1, 1},
      {"two bytes at a time", readInDribbles, 7, 5},
  };
  for (const Case& c : cases) {
    InFile in;
    ASSERT_EQ(openInput(path("in").c_str(), in), 0);
    DiskOverride faults;
    disk.read = c.read;
    calls = 0;
    std::uint8_t buf[16] = {};
    EXPECT_EQ(readFull(in, buf, sizeof buf), c.want) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    if (c.want > 0) {
      EXPECT_EQ(Bytes(buf, buf + c.want), bytes) << c.what;
    }
  }
}

namespace {
template <int Errno>
int failOpenat(int, const char*, int, mode_t) {
  errno = Errno;
  return -1;
}
// Every look at a name by fstatat fails: the output's name is first looked
// at through a descriptor, and by fstatat only at commit.
int failFstatat(int, const char*, struct stat*, int) {
  errno = EIO;
  return -1;
}
int failFstat(int, struct stat*) {
  errno = EIO;
  return -1;
}
long failFgetxattr(int, const char*, void*, std::size_t) {
  errno = EIO;
  return -1;
}
long failFlistxattr(int, char*, std::size_t) {
  errno = EIO;
  return -1;
}
long failListxattr(const char*, char*, std::size_t) {
  errno = EIO;
  return -1;
}
long failGetxattr(const char*, const char*, void*, std::size_t) {
  errno = EIO;
  return -1;
}
// As where /proc is not mounted.
long noProcListxattr(const char*, char*, std::size_t) {
  errno = ENOENT;
  return -1;
}
// Every file has an access ACL, as if inherited from its folder.
long inheritedAcl(int fd, const char* name, void* buf, std::size_t n) {
  if (std::strcmp(name, "system.posix_acl_access") == 0 && n == 0) return 28;
  return fgetxattr(fd, name, buf, n);
}
int failFremovexattr(int, const char*) {
  errno = EIO;
  return -1;
}
int failFaccessat(int, const char*, int, int) {
  errno = EACCES;
  return -1;
}
int failFchmod(int, mode_t) {
  errno = EPERM;
  return -1;
}
int failFchown(int, uid_t, gid_t) {
  errno = EPERM;
  return -1;
}
int failLinkat(int, const char*, int, const char*, int) {
  errno = EIO;
  return -1;
}
}  // namespace

TEST_F(DiskLayer, EveryFailingCallKeepsTheOldFileAndLeaksNothing) {
  const Bytes old = {'o', 'l', 'd'}, fresh = {'n', 'e', 'w'};
  struct Case {
    const char* what;
    void (*inject)();
    int status;  // 0 when the failure is not one: the file is written
    // The old file someone else's (as root), so that its owner is set.
    bool othersFile = false;
    // The old file has an attribute to read.
    bool noted = false;
  } cases[] = {
      {"folder cannot be opened", [] { disk.openat = failOpenat<EACCES>; }, 1},
      {"old file cannot be looked at", [] { disk.fstat = failFstat; }, 1},
      {"old file cannot be looked at again at commit",
       [] { disk.fstatat = failFstatat; }, 3},
      {"old file is write-protected", [] { disk.faccessat = failFaccessat; }, 1},
      {"old file's attributes cannot be listed", [] { disk.listxattr = failListxattr; }, 1},
      {"old file's attributes cannot be read", [] { disk.getxattr = failGetxattr; }, 1, false,
       true},
      // Without /proc the old file is opened, and read from its descriptor.
      {"no /proc, attributes cannot be listed",
       [] {
         disk.listxattr = noProcListxattr;
         disk.flistxattr = failFlistxattr;
       },
       1},
      {"no /proc, attributes cannot be read",
       [] {
         disk.listxattr = noProcListxattr;
         disk.fgetxattr = failFgetxattr;
       },
       1, false, true},
      {"no /proc, attributes read", [] { disk.listxattr = noProcListxattr; }, 0, false, true},
      {"a folder's ACL cannot be taken off",
       [] {
         disk.fgetxattr = inheritedAcl;
         disk.fremovexattr = failFremovexattr;
       },
       3},
      {"no file can be created", [] { disk.openat = refuseFiles; }, 1},
      // Made 0644 under the usual umask, the unnamed file would be wider
      // than the old 0640; the named one is its owner's alone, narrower.
      {"mode cannot be kept, wider", [] { disk.fchmod = failFchmod; }, 3},
      {"mode cannot be kept, narrower",
       [] {
         disk.fchmod = failFchmod;
         disk.openat = refuseUnnamed;
       },
       0},
      {"owner cannot be kept: not an error", [] { disk.fchown = failFchown; }, 0, true},
      {"link at commit fails", [] { disk.linkat = failLinkat; }, 3},
      {"rename fails", [] { disk.renameat = failRenameat; }, 3},
      {"close fails", [] { disk.close = failCloseOfFiles; }, 3},
      {"named, rename fails", [] { disk.openat = refuseUnnamed; disk.renameat = failRenameat; }, 3},
  };
  const mode_t mask = umask(022);
  const std::vector<int> before = openDescriptors();
  for (const Case& c : cases) {
    // Made anew, so that no case inherits another's owner or attributes.
    fs::remove(path("a.pcx"));
    spit(path("a.pcx"), old);
    chmod(path("a.pcx").c_str(), 0640);
    if (c.othersFile && geteuid() == 0) {
      ASSERT_EQ(chown(path("a.pcx").c_str(), 4000, 2000), 0);
    }
    // Where the file system keeps no user attributes there is none to read.
    if (c.noted && setxattr(path("a.pcx").c_str(), "user.note", "kept", 4, 0) != 0) continue;
    int status;
    {
      DiskOverride faults;
      c.inject();
      status = writeOutput("a.pcx", fresh);
    }
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(slurp(path("a.pcx")), c.status == 0 ? fresh : old) << c.what;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx"})) << c.what;
    EXPECT_EQ(openDescriptors(), before) << c.what;
  }
  umask(mask);
}

TEST_F(DiskLayer, ConversionsLeaveNoDescriptorOpenAndCloseNoneOfTheCallers) {
  spit(path("good.cel"), {2, 0, 1, 0, 0x12});
  spit(path("bad.cel"), {0, 0, 1, 0});
  fs::create_directory(path("bad.pcx.d"));
  // A descriptor of the caller's, which no conversion may close.
  const int mine = open(path("good.cel").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  byte raw[kKCFTableSize] = {};
  paletteFromKCF(raw, sizeof raw, Palblock);
  headerInit();
  const std::vector<int> before = openDescriptors();
  testing::internal::CaptureStderr();
  FileId written;
  for (int i = 0; i < 50; ++i) {
    auto convert = [&](const char* in, const char* out) {
      return convertCELPic(path(in).c_str(), path(out).c_str(), nullptr, written);
    };
    EXPECT_EQ(convert("good.cel", "good.pcx"), 0);
    EXPECT_EQ(convert("bad.cel", "bad.pcx"), 1);
    EXPECT_EQ(convert("missing.cel", "m.pcx"), 1);
    // Output a folder: refused after both files were open.
    EXPECT_EQ(convert("good.cel", "bad.pcx.d"), 1);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_NE(fcntl(mine, F_GETFD), -1);
  close(mine);
}

// Interruptions end the process, so each runs in a child of its own.
namespace {
int writesBeforeSignal;
int signalToRaise;
long writeThenRaise(int fd, const void* buf, std::size_t n) {
  if (writesBeforeSignal-- == 0) raise(signalToRaise);
  return write(fd, buf, n);
}
}  // namespace

TEST_F(DiskLayer, InterruptedConversionLeavesTheFolderAsItWas) {
  // Busy rows of 200 pixels: 1.6 MB of output, many writes.
  // Made whole, then its header written: growing a four-byte vector gives
  // GCC 16 a false -Warray-bounds.
  Bytes celBytes(4 + 100 * 8000, 0x12);
  const std::uint8_t header[] = {200, 0, 0x40, 0x1F};
  std::copy(std::begin(header), std::end(header), celBytes.begin());
  spit(path("a.cel"), celBytes);
  const Bytes old = {'o', 'l', 'd'};
  spit(path("a.pcx"), old);
  for (bool unnamed : {true, false}) {
    // Every signal whose default action ends the process, from a terminal,
    // another process or a limit.
    std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                                SIGIO, SIGPROF, SIGVTALRM, SIGXCPU, SIGPWR, SIGRTMIN, SIGRTMIN + 1};
    for (int sig : signals) {
      pid_t child = fork();
      ASSERT_NE(child, -1);
      if (child == 0) {
        // QUIT and XCPU would leave a core file in the way.
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        prepareProcess();
        if (!unnamed) disk.openat = refuseUnnamed;
        disk.write = writeThenRaise;
        writesBeforeSignal = 3;
        signalToRaise = sig;
        byte raw[kKCFTableSize] = {};
        paletteFromKCF(raw, sizeof raw, Palblock);
        headerInit();
        FileId written;
        convertCELPic(path("a.cel").c_str(), path("a.pcx").c_str(), nullptr, written);
        _exit(0);  // not reached when the signal ends it
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status)) << unnamed << " " << sig;
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), sig) << unnamed;
      }
      EXPECT_EQ(slurp(path("a.pcx")), old) << unnamed << " " << sig;
      EXPECT_EQ(leaves(), (std::vector<std::string>{"a.cel", "a.pcx"})) << unnamed << " " << sig;
    }
  }
}

// A signal at each moment of a replacement's commit at which the output
// has, or has just lost, a temporary name; the handler runs at once, as
// nothing holds signals back there.
namespace {
enum class RaiseAt { kAfterTemporaryLink, kAtTakenName, kBeforeRename, kAfterRename };
RaiseAt raiseAt;
bool isTemporary(const char* leaf) { return std::strncmp(leaf, ".quilter-", 9) == 0; }
int linkThenRaise(int fromdir, const char* from, int todir, const char* to, int flags) {
  if (raiseAt == RaiseAt::kAtTakenName && isTemporary(to)) {
    // Another program's file takes the name first.
    int fd = openat(todir, to, O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(write(fd, "theirs", 6), 6);
    close(fd);
  }
  int r = linkat(fromdir, from, todir, to, flags);
  if (isTemporary(to) && (raiseAt == RaiseAt::kAtTakenName ||
                          (raiseAt == RaiseAt::kAfterTemporaryLink && r == 0)))
    raise(SIGTERM);
  return r;
}
int renameAroundRaise(int fromdir, const char* from, int todir, const char* to) {
  if (raiseAt == RaiseAt::kBeforeRename) raise(SIGTERM);
  int r = renameat(fromdir, from, todir, to);
  if (raiseAt == RaiseAt::kAfterRename) raise(SIGTERM);
  return r;
}
}  // namespace

TEST_F(DiskLayer, SignalAtCommitLeavesTheOldFileOrTheNewAndNoTemporaryOfOurs) {
  const Bytes old = {'o', 'l', 'd'}, fresh = {'n', 'e', 'w', '!', 0};
  const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  struct Case {
    const char* what;
    bool unnamed;
    RaiseAt at;
    bool replaced;  // the new file has the final name
  } cases[] = {
      {"unnamed, just linked to its temporary name", true, RaiseAt::kAfterTemporaryLink, false},
      {"unnamed, another's file has that name", true, RaiseAt::kAtTakenName, false},
      {"unnamed, just before the rename", true, RaiseAt::kBeforeRename, false},
      {"unnamed, just after the rename", true, RaiseAt::kAfterRename, true},
      {"named, just before the rename", false, RaiseAt::kBeforeRename, false},
      {"named, just after the rename", false, RaiseAt::kAfterRename, true},
  };
  for (const Case& c : cases) {
    spit(path("a.pcx"), old);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      prepareProcess();
      if (!c.unnamed) disk.openat = refuseUnnamed;
      disk.linkat = linkThenRaise;
      disk.renameat = renameAroundRaise;
      raiseAt = c.at;
      writeOutput("a.pcx", fresh);
      _exit(0);  // not reached when the signal ends it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.what;
    EXPECT_EQ(slurp(path("a.pcx")), c.replaced ? fresh : old) << c.what;
    std::vector<std::string> others;
    for (const std::string& leaf : leaves())
      if (leaf != "a.pcx") others.push_back(leaf);
    if (c.at == RaiseAt::kAtTakenName) {
      // Theirs is left as it was.
      ASSERT_EQ(others.size(), 1u) << c.what;
      EXPECT_EQ(slurp(path(others[0].c_str())), theirs) << c.what;
      fs::remove(dir / others[0]);
    } else {
      EXPECT_TRUE(others.empty()) << c.what << ": " << (others.empty() ? "" : others[0]);
    }
  }
}

TEST(Process, ClosedStandardDescriptorsAreReopenedFirst) {
  for (int closed : {0, 1, 2}) {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(closed);
      prepareProcess();
      // A file opened now must not take the closed descriptor's number.
      int fd = open("/", O_RDONLY);
      _exit(fd > 2 && fcntl(closed, F_GETFD) != -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << closed;
  }
}

TEST_F(DiskLayer, FileIdentityNeedsTheSameDeviceAndNumber) {
  spit(path("a"), {1});
  ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
  spit(path("c"), {1});
  FileId a, b, c;
  ASSERT_EQ(fileIdentity(path("a").c_str(), a), 0);
  ASSERT_EQ(fileIdentity(path("b").c_str(), b), 0);
  ASSERT_EQ(fileIdentity(path("c").c_str(), c), 0);
  EXPECT_TRUE(sameFile(a, b));
  EXPECT_FALSE(sameFile(a, c));
  // The same file number on another device is another file.
  FileId elsewhere = a;
  elsewhere.device ^= 1;
  EXPECT_FALSE(sameFile(a, elsewhere));
  EXPECT_EQ(fileIdentity(path("missing").c_str(), a), 1);
  // A birth time tells two files of one number apart; where either side
  // knows none, the number alone decides.
  FileId earlier = a, later = a, unknown = a;
  earlier.birth = 5;
  later.birth = 6;
  unknown.birth = 0;
  EXPECT_FALSE(sameFile(earlier, later));
  EXPECT_TRUE(sameFile(earlier, unknown));
  EXPECT_TRUE(sameFile(unknown, later));
}

// A file number freed by a removal and given to a new file at once, as
// ext4 does, names another file.
TEST_F(DiskLayer, AFileGivenAFreedNumberIsAnotherFile) {
  spit(path("a"), {1});
  FileId first;
  ASSERT_EQ(fileIdentity(path("a").c_str(), first), 0);
  if (first.birth == 0) GTEST_SKIP() << "this file system keeps no birth times";
  for (int i = 0; i < 200; ++i) {
    fs::remove(path("a"));
    spit(path("a"), {2});
    FileId now;
    ASSERT_EQ(fileIdentity(path("a").c_str(), now), 0);
    if (now.number == first.number && now.device == first.device) {
      EXPECT_FALSE(sameFile(first, now));
      return;
    }
  }
  GTEST_SKIP() << "no file number was given again here";
}

namespace {
// The flags of every open by name the layer made.
std::vector<int> openFlags;
int recordOpen(const char* name, int flags, mode_t mode) {
  openFlags.push_back(flags);
  return open(name, flags, mode);
}
// Opens `swapped` instead wherever the layer opens a file for reading: a
// name changed between the look and the open.
std::string swapped;
int openSwapped(const char* name, int flags, mode_t mode) {
  if ((flags & O_PATH) == 0) return open(swapped.c_str(), flags, mode);
  return open(name, flags, mode);
}
// As the kernel would see a name through a link (under /proc, say) that
// leads elsewhere than the layer's own walk found.
int kernelSeesSwapped(int dirfd, const char* name, struct stat* st, int flags) {
  if (dirfd == AT_FDCWD && flags == 0) return stat(swapped.c_str(), st);
  return fstatat(dirfd, name, st, flags);
}
int failFsetxattr(int, const char*, const void*, std::size_t, int) {
  errno = EIO;
  return -1;
}
}  // namespace

TEST_F(DiskLayer, InputsAreLookedAtBeforeTheyAreOpened) {
  DiskOverride faults;
  disk.open = recordOpen;
  openFlags.clear();
  {
    InFile in;
    EXPECT_EQ(openInput("/dev/null", in), 1);
  }
  // Only looked at: a device's open never ran.
  ASSERT_FALSE(openFlags.empty());
  for (int flags : openFlags) EXPECT_EQ(flags & O_PATH, O_PATH) << flags;

  spit(path("a.cel"), {1, 0, 1, 0, 0});
  spit(path("b.cel"), {1, 0, 1, 0, 0});
  {
    InFile in;
    EXPECT_EQ(openInput(path("a.cel").c_str(), in), 0);
  }
  // The file opened must be the one looked at.
  disk.open = openSwapped;
  for (const char* other : {"/dev/null", "b.cel"}) {
    swapped = other[0] == '/' ? other : path(other);
    InFile in;
    EXPECT_EQ(openInput(path("a.cel").c_str(), in), 1) << other;
  }
}

long fsTypeSysfs(int) { return 0x62656572; }
long fsTypeFails(int) {
  errno = EIO;
  return -1;
}

TEST_F(DiskLayer, InputsOnTheKernelsOwnFileSystemsAreRefused) {
  // Regular files to fstat, but their sizes say nothing and a read may
  // wait for the kernel (/proc/kmsg) or act on it.
  // (Not /proc/self/cmdline and its like, which qemu-user serves itself.)
  for (const char* name : {"/proc/self/status", "/proc/version",
                           "/sys/kernel/uevent_seqnum", "/sys/devices/system/cpu/online"}) {
    struct stat st;
    if (stat(name, &st) != 0) continue;
    InFile in;
    EXPECT_EQ(openInput(name, in), 1) << name;
    EXPECT_EQ(in.fd, -1) << name;
  }
  spit(path("a.cel"), {1, 0, 1, 0, 0});
  {
    InFile in;
    EXPECT_EQ(openInput(path("a.cel").c_str(), in), 0);
  }
  // Asked of the file looked at, before it is opened: a file system that
  // says it is sysfs, or cannot say, is never read from.
  DiskOverride faults;
  disk.open = recordOpen;
  for (auto type : {fsTypeSysfs, fsTypeFails}) {
    disk.fsType = type;
    openFlags.clear();
    InFile in;
    EXPECT_EQ(openInput(path("a.cel").c_str(), in), 1);
    for (int flags : openFlags) EXPECT_EQ(flags & O_PATH, O_PATH) << flags;
  }
}

TEST_F(DiskLayer, OutputNeverReplacesAnOpenInput) {
  spit(path("a.cel"), {1, 0, 1, 0, 0});
  spit(path("p.kcf"), {0});
  ASSERT_EQ(link(path("a.cel").c_str(), path("a.pcx").c_str()), 0);
  ASSERT_EQ(link(path("p.kcf").c_str(), path("p.pcx").c_str()), 0);
  {
    auto palette = std::make_unique<InFile>();
    ASSERT_EQ(openInput(path("p.kcf").c_str(), *palette), 0);
    InFile picture;
    ASSERT_EQ(openInput(path("a.cel").c_str(), picture), 0);
    for (const char* leaf : {"a.pcx", "p.pcx", "a.cel"}) {
      OutFile out;
      EXPECT_EQ(createOutput(path(leaf).c_str(), picture, out), CreateResult::replacesInput)
          << leaf;
    }
    // Closed first, the palette leaves the list; the picture stays on it.
    palette.reset();
    {
      OutFile out;
      EXPECT_EQ(createOutput(path("p.pcx").c_str(), picture, out), CreateResult::ok);
    }
    OutFile out;
    EXPECT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::replacesInput);
  }
  EXPECT_EQ(writeOutput("a.pcx", {1}), 0);
  EXPECT_EQ(slurp(path("a.cel")), (Bytes{1, 0, 1, 0, 0}));
}

TEST_F(DiskLayer, OutputTheKernelFindsElsewhereIsRefused) {
  spit(path("a.pcx"), {'o', 'l', 'd'});
  spit(path("b.pcx"), {'b'});
  ASSERT_EQ(symlink("a.pcx", path("l.pcx").c_str()), 0);
  ASSERT_EQ(symlink("new.pcx", path("n.pcx").c_str()), 0);
  DiskOverride faults;
  disk.fstatat = kernelSeesSwapped;
  for (const char* other : {"b.pcx", "missing"}) {
    swapped = path(other);
    OutFile out;
    InFile picture;
    EXPECT_EQ(createOutput(path("l.pcx").c_str(), picture, out), CreateResult::refused) << other;
  }
  // A new output where the kernel finds a file.
  swapped = path("b.pcx");
  {
    OutFile out;
    InFile picture;
    EXPECT_EQ(createOutput(path("n.pcx").c_str(), picture, out), CreateResult::refused);
  }
  EXPECT_EQ(slurp(path("a.pcx")), (Bytes{'o', 'l', 'd'}));
  // Where the walk followed no link it is the kernel's own, and is not
  // asked again.
  OutFile out;
  InFile picture;
  EXPECT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::ok);
}

TEST_F(DiskLayer, NamedTemporaryIsItsOwnersAloneUntilCommit) {
  DiskOverride faults;
  disk.openat = refuseUnnamed;
  const mode_t mask = umask(022);
  // (old file's mode, 0 for none; the mode after commit)
  for (auto [oldMode, finalMode] : {std::pair<mode_t, mode_t>{0, 0644}, {0640, 0640}}) {
    if (oldMode != 0) {
      spit(path("a.pcx"), {'o'});
      chmod(path("a.pcx").c_str(), oldMode);
    }
    {
      OutFile out;
      InFile picture;
      ASSERT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::ok);
      ASSERT_FALSE(out.tempLeaf.empty());
      struct stat st;
      ASSERT_EQ(stat(path(out.tempLeaf.c_str()).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << oldMode;
      ASSERT_EQ(commitOutput(out), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(path("a.pcx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, finalMode) << oldMode;
    fs::remove(path("a.pcx"));
  }
  umask(mask);
}

// Creates, writes and commits the output a.pcx of the picture a.cel, named
// from the start when `named`. Returns the first step that failed, or 0.
int convertTo(const std::string& cel, const std::string& pcx, bool named) {
  DiskOverride faults;
  if (named) disk.openat = refuseUnnamed;
  InFile picture;
  if (openInput(cel.c_str(), picture) != 0) return 1;
  OutFile out;
  if (createOutput(pcx.c_str(), picture, out) != CreateResult::ok) return 2;
  const std::uint8_t data = 'n';
  if (writeAll(out, &data, 1) != 0) return 3;
  return commitOutput(out) != 0 ? 4 : 0;
}

TEST_F(DiskLayer, ANewOutputGetsTheSameAccessUnnamedOrNamed) {
  // The picture's group is the output's: the umask applies, and nobody
  // gets more than the picture gives, the same to the same group and to
  // everyone else (who are not in it).
  const mode_t mask = umask(022);
  spit(path("a.cel"), {1, 0, 1, 0, 0});
  // The owner can always write what it made, even from a picture it may
  // only read; a picture of mode 0000 is read only by root.
  for (auto [picture, output] : {std::pair<mode_t, mode_t>{0644, 0644}, {0666, 0644},
                                 {0600, 0600}, {0640, 0640}, {0604, 0604}, {0460, 0640},
                                 {0400, 0600}, {0000, 0600}}) {
    if (picture == 0000 && geteuid() != 0) {
      std::printf("skipped: picture 0000 -> output 0600, which only root can read\n");
      continue;
    }
    chmod(path("a.cel").c_str(), picture);
    for (bool named : {false, true}) {
      fs::remove(path("a.pcx"));
      ASSERT_EQ(convertTo(path("a.cel"), path("a.pcx"), named), 0) << picture;
      struct stat st;
      ASSERT_EQ(stat(path("a.pcx").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, output) << std::oct << picture << " named " << named;
    }
  }
  umask(mask);
}

TEST_F(DiskLayer, AccessThatCannotBeLookedAtOrSetRefusesANewOutput) {
  spit(path("a.cel"), {1, 0, 1, 0, 0});
  const std::vector<int> before = openDescriptors();
  struct Case {
    const char* what;
    void (*inject)();
    bool named;
    int status;
  } cases[] = {
      {"the picture's ACL cannot be read", [] { disk.fgetxattr = failFgetxattr; }, false, 2},
      {"the picture's ACL cannot be read, named", [] { disk.fgetxattr = failFgetxattr; }, true, 2},
      {"the folder's default ACL cannot be read", [] { disk.getxattr = failGetxattr; }, true, 2},
  };
  for (const Case& c : cases) {
    int status;
    {
      DiskOverride faults;
      c.inject();
      status = convertTo(path("a.cel"), path("a.pcx"), c.named);
    }
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.cel"})) << c.what;
    EXPECT_EQ(openDescriptors(), before) << c.what;
  }
  // A folder with a default ACL: the named output's ACL is set at commit,
  // and if that fails the output is gone.
  const Acl folderDefault = {{kAclUserObj, 7, 0xFFFFFFFF}, {kAclUser, 6, 4321},
                             {kAclGroupObj, 5, 0xFFFFFFFF}, {kAclMask, 7, 0xFFFFFFFF},
                             {kAclOther, 0, 0xFFFFFFFF}};
  const std::string bytes = aclBytes(folderDefault);
  if (setxattr(scratch.dir.c_str(), "system.posix_acl_default", bytes.data(), bytes.size(), 0) !=
      0)
    GTEST_SKIP() << "no ACLs here";
  chmod(path("a.cel").c_str(), 0644);
  {
    DiskOverride faults;
    disk.fsetxattr = failFsetxattr;
    EXPECT_EQ(convertTo(path("a.cel"), path("a.pcx"), true), 4);
  }
  EXPECT_EQ(leaves(), (std::vector<std::string>{"a.cel"}));
  for (bool named : {false, true}) {
    fs::remove(path("a.pcx"));
    ASSERT_EQ(convertTo(path("a.cel"), path("a.pcx"), named), 0);
    char got[256];
    const long n = getxattr(path("a.pcx").c_str(), "system.posix_acl_access", got, sizeof got);
    Acl acl;
    ASSERT_TRUE(n > 0 && parseAcl(std::string(got, static_cast<std::size_t>(n)), acl));
    // Read by the named user as by everyone the picture lets read; the
    // group as the picture gives it, no more.
    const Acl expected = {{kAclUserObj, 6, 0xFFFFFFFF}, {kAclUser, 4, 4321},
                          {kAclGroupObj, 4, 0xFFFFFFFF}, {kAclMask, 4, 0xFFFFFFFF},
                          {kAclOther, 0, 0xFFFFFFFF}};
    EXPECT_EQ(acl, expected) << named;
  }
}

TEST_F(DiskLayer, AttributesThatCannotBeKeptKeepTheOldFile) {
  spit(path("a.pcx"), {'o', 'l', 'd'});
  if (setxattr(path("a.pcx").c_str(), "user.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  {
    DiskOverride faults;
    disk.fsetxattr = failFsetxattr;
    EXPECT_EQ(writeOutput("a.pcx", {'n', 'e', 'w'}), 3);
  }
  EXPECT_EQ(slurp(path("a.pcx")), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx"}));
  EXPECT_EQ(writeOutput("a.pcx", {'n', 'e', 'w'}), 0);
  char value[8] = {};
  EXPECT_EQ(getxattr(path("a.pcx").c_str(), "user.note", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
}

namespace {
// Links from a descriptor (AT_EMPTY_PATH) refused, as to an unprivileged
// process on older kernels.
int refuseEmptyPath(int fromdir, const char* from, int todir, const char* to, int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) {
    errno = ENOENT;
    return -1;
  }
  return linkat(fromdir, from, todir, to, flags);
}
// No /proc either.
int noProc(int dirfd, const char* name, int mode, int flags) {
  if (std::strncmp(name, "/proc/", 6) == 0) {
    errno = ENOENT;
    return -1;
  }
  return faccessat(dirfd, name, mode, flags);
}
}  // namespace

TEST_F(DiskLayer, UnnamedOutputsAreLinkedByWhateverTheSystemAllows) {
  const Bytes fresh = {'n', 'e', 'w'};
  struct Case {
    const char* what;
    void (*inject)();
    bool named;  // written under a temporary name from the start
  } cases[] = {
      {"from the descriptor", [] {}, false},
      {"through /proc", [] { disk.linkat = refuseEmptyPath; }, false},
      {"neither: named",
       [] {
         disk.linkat = refuseEmptyPath;
         disk.faccessat = noProc;
       },
       true},
  };
  for (const Case& c : cases) {
    DiskOverride faults;
    c.inject();
    for (bool replaces : {false, true}) {
      if (replaces) spit(path("a.pcx"), {'o'});
      OutFile out;
      InFile picture;
      ASSERT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::ok) << c.what;
      EXPECT_EQ(out.tempLeaf.empty(), !c.named) << c.what;
      ASSERT_EQ(writeAll(out, fresh.data(), fresh.size()), 0);
      ASSERT_EQ(commitOutput(out), 0) << c.what << replaces;
      EXPECT_EQ(slurp(path("a.pcx")), fresh) << c.what << replaces;
      FileId now;
      ASSERT_EQ(fileIdentity(path("a.pcx").c_str(), now), 0);
      EXPECT_TRUE(sameFile(out.written, now)) << c.what << replaces;
      EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx"})) << c.what << replaces;
      if (!replaces) fs::remove(path("a.pcx"));
    }
    fs::remove(path("a.pcx"));
  }
}

// Whatever takes a new output's name while it is written is judged at
// commit as it would have been had it been there at the start.
TEST_F(DiskLayer, NameTakenMeanwhileIsJudgedAsIfThereAtTheStart) {
  const Bytes fresh = {'n', 'e', 'w'}, theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  spit(path("pic"), {1});
  struct Case {
    const char* what;
    void (*make)(const std::string& name, const std::string& picture);
    bool replaced;
  } cases[] = {
      {"this user's file", [](const std::string& n, const std::string&) {
         spit(n, {'t', 'h', 'e', 'i', 'r', 's'});
         chmod(n.c_str(), 0604);
       }, true},
      {"a FIFO", [](const std::string& n, const std::string&) { mkfifo(n.c_str(), 0644); },
       false},
      {"a link", [](const std::string& n, const std::string& p) {
         EXPECT_EQ(symlink(p.c_str(), n.c_str()), 0);
       }, false},
      {"a folder", [](const std::string& n, const std::string&) { mkdir(n.c_str(), 0755); },
       false},
      {"the open picture", [](const std::string& n, const std::string& p) {
         EXPECT_EQ(link(p.c_str(), n.c_str()), 0);
       }, false},
  };
  for (bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      DiskOverride faults;
      if (!unnamed) disk.openat = refuseUnnamed;
      struct stat before {};
      int status;
      {
        OutFile out;
        InFile picture;
        ASSERT_EQ(openInput(path("pic").c_str(), picture), 0);
        ASSERT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::ok);
        ASSERT_EQ(writeAll(out, fresh.data(), fresh.size()), 0);
        c.make(path("a.pcx"), path("pic"));
        ASSERT_EQ(lstat(path("a.pcx").c_str(), &before), 0);
        status = commitOutput(out);
      }
      struct stat after {};
      ASSERT_EQ(lstat(path("a.pcx").c_str(), &after), 0) << c.what;
      EXPECT_EQ(status, c.replaced ? 0 : 1) << c.what << unnamed;
      if (c.replaced) {
        EXPECT_EQ(slurp(path("a.pcx")), fresh) << c.what << unnamed;
        // Its mode is kept, as a file there at the start would have kept it.
        EXPECT_EQ(after.st_mode & 07777, 0604u) << c.what << unnamed;
      } else {
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what << unnamed;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what << unnamed;
      }
      EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx", "pic"})) << c.what << unnamed;
      fs::remove(path("a.pcx"));
    }
  }
}

namespace {
// Every file looked at says it is append-only, as a chattr +a folder does.
int appendOnly(int dirfd, const char* name, int flags, struct stat* st, std::uint64_t* birth,
               std::uint64_t* attributes) {
  int r = fstatat(dirfd, name, st, flags);
  if (birth != nullptr) *birth = 0;
  if (attributes != nullptr) *attributes = STATX_ATTR_APPEND;
  return r;
}
}  // namespace

// In a folder where a name once given stays, only an output that takes its
// final name straight away is made; anything else is refused before a file
// is made.
TEST_F(DiskLayer, AppendOnlyFolderGetsNoTemporaryName) {
  struct Case {
    bool unnamed, replaces, made;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false},
               {false, true, false}};
  for (const Case& c : cases) {
    DiskOverride faults;
    tried.clear();
    disk.fstatatx = appendOnly;
    disk.openat = c.unnamed ? failIfCreating : recordNamed;
    if (c.replaces) spit(path("a.pcx"), {'o', 'l', 'd'});
    const int status = writeOutput("a.pcx", {1, 2});
    EXPECT_EQ(status, c.made ? 0 : 1) << c.unnamed << c.replaces;
    EXPECT_TRUE(tried.empty()) << c.unnamed << c.replaces;
    EXPECT_EQ(leaves(), c.made || c.replaces ? std::vector<std::string>{"a.pcx"}
                                             : std::vector<std::string>{})
        << c.unnamed << c.replaces;
    if (c.replaces) {
      EXPECT_EQ(slurp(path("a.pcx")), (Bytes{'o', 'l', 'd'}));
    }
    fs::remove(path("a.pcx"));
  }
}

// Another program's replacement of the old file before commit: the output
// takes the place, and the mode and attributes, of the file there now, and
// none of the one it first found.
TEST_F(DiskLayer, OldFileReplacedMeanwhileIsTheOneReplaced) {
  spit(path("a.pcx"), {'o', 'l', 'd'});
  chmod(path("a.pcx").c_str(), 0640);
  if (setxattr(path("a.pcx").c_str(), "user.first", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  for (bool unnamed : {true, false}) {
    DiskOverride faults;
    if (!unnamed) disk.openat = refuseUnnamed;
    OutFile out;
    InFile picture;
    ASSERT_EQ(createOutput(path("a.pcx").c_str(), picture, out), CreateResult::ok);
    ASSERT_EQ(writeAll(out, Bytes{'n'}.data(), 1), 0);
    spit(path("b"), {'t', 'h', 'e', 'i', 'r', 's'});
    chmod(path("b").c_str(), 0604);
    ASSERT_EQ(setxattr(path("b").c_str(), "user.second", "2", 1, 0), 0);
    ASSERT_EQ(rename(path("b").c_str(), path("a.pcx").c_str()), 0);
    ASSERT_EQ(commitOutput(out), 0) << unnamed;
    EXPECT_EQ(slurp(path("a.pcx")), Bytes{'n'});
    struct stat st;
    ASSERT_EQ(stat(path("a.pcx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << unnamed;
    char value[4];
    EXPECT_EQ(getxattr(path("a.pcx").c_str(), "user.second", value, sizeof value), 1) << unnamed;
    EXPECT_EQ(getxattr(path("a.pcx").c_str(), "user.first", value, sizeof value), -1) << unnamed;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx"})) << unnamed;
    // The next round starts from a file like the first.
    chmod(path("a.pcx").c_str(), 0640);
    removexattr(path("a.pcx").c_str(), "user.second");
    ASSERT_EQ(setxattr(path("a.pcx").c_str(), "user.first", "1", 1, 0), 0);
  }
}
