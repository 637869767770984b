#include <string>
#include <vector>

#include "cli/batch.h"

#ifdef _WIN32
#include <windows.h>

#include "cli/output_name.h"
#include "cli/wildcard.h"
#include "disk/disk.h"

// mingw's start-up code would expand wildcards into argv by itself, matching
// directories and hidden files too; the arguments are taken from the raw
// command line below instead, so that work is switched off.
extern "C" {
int _dowildcard = 0;
}

namespace {
// A listed picture is that file, and so is the output beside it.
void noteListed(const std::string& name) {
  noteListedName(name);
  noteListedName(outputName(name));
}
}  // namespace

int main() {
  prepareProcess();
  std::vector<std::string> args = expandWildcards(splitCommandLine(narrow(GetCommandLineW())),
                                                  listDirectory, systemUpcase, noteListed);
  return runBatch(args);
}
#else
#include "disk/disk.h"

// The shell has expanded any wildcards already; arguments are used as typed.
int main(int argc, char** argv) {
  prepareProcess();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return runBatch(args);
}
#endif
