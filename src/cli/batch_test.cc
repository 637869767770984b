#include "cli/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/disk.h"

namespace fs = std::filesystem;

namespace {
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quilter-batch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    spit(dir / "p.kcf", std::string(320, '\x5A'));
    spit(dir / "a.cel", std::string("\x02\x00\x01\x00\x12", 5));
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* leaf) { return (dir / leaf).string(); }
  std::string run(const std::vector<std::string>& args) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(runBatch(args), 0);
    return testing::internal::GetCapturedStderr();
  }
  fs::path dir;
};
}  // namespace

TEST_F(Batch, PaletteReadErrorEndsTheRun) {
  DiskOverride faults;
  disk.read = [](int, void*, std::size_t) -> long {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(run({path("p.kcf"), path("a.cel")}), path("p.kcf") + ": Cannot read input file\n");
  EXPECT_FALSE(fs::exists(path("a.pcx")));
}

TEST_F(Batch, OutputWrittenTwiceInOneRunIsReported) {
  spit(dir / "a.b.cel", std::string("\x02\x00\x01\x00\x34", 5));
  EXPECT_EQ(run({path("p.kcf"), path("a.cel"), path("a.b.cel"), path("a.cel")}),
            path("a.cel") + " converted \n" +
            path("a.pcx") + ": already written in this run; replaced.\n" + path("a.b.cel") +
            " converted \n" + path("a.pcx") + ": already written in this run; replaced.\n" +
            path("a.cel") + " converted \nDone.\n");
  // A file there before the run is replaced without a word.
  EXPECT_EQ(run({path("p.kcf"), path("a.cel")}), path("a.cel") + " converted \nDone.\n");
}
