// What a replaced file keeps, through the public calls of the file layer
// and faults put into its call table: its permissions, set by chmod or, where
// chmod is refused, no wider than they were; and its extended attributes,
// however they change between two reads of them. And the names no output
// may have: one ending in '/', which an ordinary open could not create.
// POSIX only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/test_support.h"

namespace {
using namespace testing_disk;

class KeptAccess : public ::testing::Test {
 protected:
  void SetUp() override { mask = umask(022); }
  void TearDown() override { umask(mask); }
  std::string path(const char* leaf) { return scratch.path(leaf); }
  std::vector<std::string> leaves() { return scratch.leaves(); }
  // Writes `bytes` to the output `name` and commits it; returns the status
  // of the first step that failed, or 0.
  int writeOutput(const std::string& name, const Bytes& bytes) {
    OutFile out;
    InFile picture;
    if (createOutput(name.c_str(), picture, out) != CreateResult::ok) return 1;
    if (writeAll(out, bytes.data(), bytes.size()) != 0) return 2;
    if (commitOutput(out) != 0) return 3;
    return 0;
  }
  mode_t modeOf(const char* leaf) {
    struct stat st;
    return stat(path(leaf).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  ScratchDir scratch;
  DiskOverride restore;
  mode_t mask = 0;
};

// The modes chmod was asked for, and whether it refuses them.
std::vector<mode_t> chmodAsked;
bool chmodRefused = false;
int recordFchmod(int fd, mode_t mode) {
  chmodAsked.push_back(mode);
  if (chmodRefused) {
    errno = EPERM;
    return -1;
  }
  return fchmod(fd, mode);
}
}  // namespace

TEST_F(KeptAccess, ReplacedFileKeepsItsModeOrRefusesOneWiderWhereChmodFails) {
  // A new unnamed output is made 0644 under umask 022, a named one 0600,
  // its owner's alone until commit. chmod must give it the old file's mode
  // (set-id and sticky bits aside); where chmod is refused, the file as it
  // is will do only when it is no wider than the old one.
  struct Case {
    mode_t old;
    bool named;
    bool refused;
    int status;
    mode_t after;  // the mode of the file then under the name
  } cases[] = {
      {0640, false, false, 0, 0640},
      {0600, true, false, 0, 0600},
      {0660, false, false, 0, 0660},
      {0664, true, false, 0, 0664},
      {04755, false, false, 0, 0755},
      // Refused: 0644 is wider than 0640 and 0600, so the old file stays;
      // 0600 is no wider than 0640, nor 0644 than 0664.
      {0640, false, true, 3, 0640},
      {0600, false, true, 3, 0600},
      {0640, true, true, 0, 0600},
      {0664, false, true, 0, 0644},
  };
  for (const Case& c : cases) {
    const std::string what = "old " + std::to_string(c.old) + (c.named ? ", named" : "") +
                             (c.refused ? ", chmod refused" : "");
    fs::remove(path("a.pcx"));
    spit(path("a.pcx"), {'o', 'l', 'd'});
    ASSERT_EQ(chmod(path("a.pcx").c_str(), c.old), 0);
    chmodAsked.clear();
    chmodRefused = c.refused;
    int status;
    {
      DiskOverride faults;
      disk.fchmod = recordFchmod;
      if (c.named) disk.openat = refuseUnnamed;
      status = writeOutput(path("a.pcx"), {'n', 'e', 'w'});
    }
    EXPECT_EQ(status, c.status) << what;
    EXPECT_EQ(slurp(path("a.pcx")), (status == 0 ? Bytes{'n', 'e', 'w'} : Bytes{'o', 'l', 'd'}))
        << what;
    EXPECT_EQ(modeOf("a.pcx"), c.after) << what;
    EXPECT_EQ(leaves(), (std::vector<std::string>{"a.pcx"})) << what;
    // Where the file's mode was not already right, chmod was asked for the
    // old one.
    if (c.refused || c.after != (c.named ? 0600 : 0644)) {
      ASSERT_FALSE(chmodAsked.empty()) << what;
      EXPECT_EQ(chmodAsked.back(), c.old & 0777) << what;
    }
  }
}

namespace {
// The list of attribute names, or an attribute's value, as the system would
// give it were it to grow by `grown` bytes just after its size was asked:
// the read that follows, with room for the size given, finds it longer.
// The first size asked is given short once.
int sizeAsked = 0;
long shortSizeOnce(long size) { return sizeAsked++ == 0 && size > 8 ? size - 8 : size; }
long growingFlistxattr(int fd, char* names, std::size_t n) {
  long size = flistxattr(fd, names, n);
  return n == 0 && size > 0 ? shortSizeOnce(size) : size;
}
long growingFgetxattr(int fd, const char* name, void* buf, std::size_t n) {
  long size = fgetxattr(fd, name, buf, n);
  return n == 0 && size > 0 ? shortSizeOnce(size) : size;
}
// The same by name: an old file's attributes are read through /proc's name
// of the look at it, where there is one.
long growingListxattr(const char* file, char* names, std::size_t n) {
  long size = listxattr(file, names, n);
  return n == 0 && size > 0 ? shortSizeOnce(size) : size;
}
long growingGetxattr(const char* file, const char* name, void* buf, std::size_t n) {
  long size = getxattr(file, name, buf, n);
  return n == 0 && size > 0 ? shortSizeOnce(size) : size;
}
}  // namespace

TEST_F(KeptAccess, AttributesThatGrowBetweenTwoReadsAreReadAgainAndKept) {
  // A value longer than a first read takes, so that its size is asked; and
  // names enough that the list's size is asked too.
  const std::string longValue(700, 'v');
  const char* names[] = {"user.first", "user.second", "user.third"};
  for (bool list : {true, false}) {
    fs::remove(path("a.pcx"));
    spit(path("a.pcx"), {'o', 'l', 'd'});
    for (const char* name : names)
      if (setxattr(path("a.pcx").c_str(), name, longValue.data(), longValue.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    sizeAsked = 0;
    int status;
    {
      DiskOverride faults;
      if (list) {
        disk.flistxattr = growingFlistxattr;
        disk.listxattr = growingListxattr;
      } else {
        disk.fgetxattr = growingFgetxattr;
        disk.getxattr = growingGetxattr;
      }
      status = writeOutput(path("a.pcx"), {'n', 'e', 'w'});
    }
    const char* what = list ? "the list grows" : "a value grows";
    EXPECT_EQ(status, 0) << what;
    EXPECT_GE(sizeAsked, 2) << what << ": the size was asked again";
    EXPECT_EQ(slurp(path("a.pcx")), (Bytes{'n', 'e', 'w'})) << what;
    for (const char* name : names) {
      std::string value(1000, '\0');
      const long n = getxattr(path("a.pcx").c_str(), name, value.data(), value.size());
      ASSERT_EQ(n, static_cast<long>(longValue.size())) << what << ", " << name;
      value.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(value, longValue) << what << ", " << name;
    }
  }
}

TEST_F(KeptAccess, OutputNameEndingInASlashIsRefusedAndTouchesNothing) {
  // An ordinary open of "x/" creates nothing, and opens no file "x": the
  // name says x is a folder.
  spit(path("old.pcx"), {'o', 'l', 'd'});
  fs::create_directory(path("sub"));
  const struct Case {
    const char* name;
    int status;
  } cases[] = {
      {"new.pcx/", 1}, {"old.pcx/", 1}, {"sub/", 1}, {"sub//a.pcx", 0}, {"sub/./b.pcx", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeOutput(path(c.name), {'n', 'e', 'w'}), c.status) << c.name;
    EXPECT_EQ(slurp(path("old.pcx")), (Bytes{'o', 'l', 'd'})) << c.name;
  }
  EXPECT_EQ(leaves(), (std::vector<std::string>{"old.pcx", "sub"}));
  std::vector<std::string> inSub;
  for (auto& e : fs::directory_iterator(path("sub"))) inSub.push_back(e.path().filename().string());
  std::sort(inSub.begin(), inSub.end());
  EXPECT_EQ(inSub, (std::vector<std::string>{"a.pcx", "b.pcx"}));
}
