/*
 * Gives a fuzz process one temporary folder to turn inputs into real files. scratchInit must run
 * first, since it sets the `folder` and `reportFd` that the other functions use. Errors they
 * detect end in fuzzFailed, which never returns, so callers have no error code to check.
 */
#include "scratch.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {
std::string folder;
// Stays 2 if dup fails, so a report still has a descriptor to go to.
int reportFd = 2;

void removeFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
}  // namespace

void scratchInit() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/quilter-fuzz-XXXXXX";
  // mkdtemp fills in the X's in place; `folder` is set only after success, so a failure here
  // leaves it empty and fuzzFailed removes nothing.
  if (mkdtemp(tmpl.data()) == nullptr) fuzzFailed("cannot make a scratch folder in " + std::string(base));
  folder = tmpl;
  std::atexit(removeFolder);
  // libFuzzer's -close_fd_mask=2 silences standard error after this point.
  int fd = dup(2);
  if (fd >= 0) reportFd = fd;
}

std::string scratchPath(const char* leaf) { return folder + "/" + leaf; }

std::vector<std::string> scratchLeaves() {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) fuzzFailed("cannot list " + folder);
  std::vector<std::string> leaves;
  while (dirent* e = readdir(d)) {
    std::string leaf = e->d_name;
    if (leaf != "." && leaf != "..") leaves.push_back(leaf);
  }
  closedir(d);
  // readdir gives no fixed order, and callers compare the list with a literal one.
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

void writeFile(const std::string& path, const byte* data, std::size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fuzzFailed("cannot create " + path);
  bool ok = (n == 0 || std::fwrite(data, 1, n, f) == n);
  // fclose comes first in the test: it flushes buffered bytes, which can fail too, and must run
  // even after a short fwrite.
  if (std::fclose(f) != 0 || !ok) fuzzFailed("cannot write " + path);
}

std::vector<byte> readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fuzzFailed("cannot open " + path);
  std::vector<byte> all;
  byte block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, f)) > 0) all.insert(all.end(), block, block + got);
  // fread returns 0 both at the end and on an error; only ferror, asked before fclose, tells them
  // apart.
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) fuzzFailed("cannot read " + path);
  return all;
}

void fuzzFailed(const std::string& what) {
  std::string line = "property broken: " + what + "\n";
  if (write(reportFd, line.data(), line.size()) < 0) {
    // Nowhere left to say it; the abort still marks the input.
  }
  // abort runs no atexit handlers, so the folder has to go here.
  if (!folder.empty()) removeFolder();
  std::abort();
}
