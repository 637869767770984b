#include "cli/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/test_support.h"

namespace {
using namespace testing_disk;

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(dir / "p.kcf", Bytes(320, 0x5A));
    spit(dir / "a.cel", {2, 0, 1, 0, 0x12});
  }
  std::string path(const char* leaf) { return scratch.path(leaf); }
  std::string run(const std::vector<std::string>& args) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(runBatch(args), 0);
    return testing::internal::GetCapturedStderr();
  }
  ScratchDir scratch;
  const fs::path& dir = scratch.dir;
};
}  // namespace

TEST_F(Batch, PaletteReadErrorEndsTheRun) {
  DiskOverride faults;
  disk.read = failRead;
  EXPECT_EQ(run({path("p.kcf"), path("a.cel")}), path("p.kcf") + ": Cannot read input file\n");
  EXPECT_FALSE(fs::exists(path("a.pcx")));
}

// Every read after the first fails: the palette is read, its picture not.
int readsLeft;
long readOnce(int fd, void* buf, std::size_t n) {
  if (readsLeft-- > 0) return ::read(fd, buf, n);
  errno = EIO;
  return -1;
}

TEST_F(Batch, ReadErrorsShowHidingNamesEscaped) {
  // A lone 8-bit CSI and a right-to-left override, in a palette's name and
  // a picture's.
  const std::string hiding = "\x9b" "b\xe2\x80\xae";
  // As shown, after the folder's name: "$'" + folder + this.
  const std::string shown = "\\233b\\342\\200\\256";
  spit(dir / (hiding + ".kcf"), Bytes(320, 0x5A));
  spit(dir / (hiding + ".cel"), {2, 0, 1, 0, 0x12});
  DiskOverride faults;
  disk.read = failRead;
  EXPECT_EQ(run({path((hiding + ".kcf").c_str()), path("a.cel")}),
            "$'" + path("") + shown + ".kcf': Cannot read input file\n");
  readsLeft = 1;
  disk.read = readOnce;
  const std::string cel = "$'" + path("") + shown + ".cel'";
  EXPECT_EQ(run({path("p.kcf"), path((hiding + ".cel").c_str())}),
            cel + ": Cannot read input file\n" + cel + " not converted.\nDone.\n");
}

TEST_F(Batch, OutputWrittenTwiceInOneRunIsReported) {
  spit(dir / "a.b.cel", {2, 0, 1, 0, 0x34});
  EXPECT_EQ(run({path("p.kcf"), path("a.cel"), path("a.b.cel"), path("a.cel")}),
            path("a.cel") + " converted \n" +
            path("a.pcx") + ": already written in this run; replaced.\n" + path("a.b.cel") +
            " converted \n" + path("a.pcx") + ": already written in this run; replaced.\n" +
            path("a.cel") + " converted \nDone.\n");
  // A file there before the run is replaced without a word.
  EXPECT_EQ(run({path("p.kcf"), path("a.cel")}), path("a.cel") + " converted \nDone.\n");
}
