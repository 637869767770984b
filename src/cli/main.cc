#include <string>
#include <vector>

#include "cli/batch.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "cli/wildcard.h"
#include "disk/disk.h"

// mingw's start-up code would expand wildcards into argv by itself, matching
// directories and hidden files too; the arguments are taken from the raw
// command line below instead, so that work is switched off.
extern "C" {
int _dowildcard = 0;
}

namespace {
// The console's own output code page while the program has changed it,
// else 0.
UINT changedCodePage = 0;

// A console event (Ctrl-C, Ctrl-Break, a closed console) ends the program
// without running destructors; the console gets its code page back first.
// Not handled, so that the event goes on to the other handlers.
BOOL WINAPI restoreCodePage(DWORD) {
  if (changedCodePage != 0) SetConsoleOutputCP(changedCodePage);
  return FALSE;
}

// Messages are UTF-8 bytes wherever they go, the same bytes as on other
// systems. A console shows bytes in its own code page, so while the program
// runs, a console's code page is UTF-8 and names outside ASCII read right.
struct Utf8Console {
  Utf8Console() {
    const UINT old = GetConsoleOutputCP();
    if (old == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
    changedCodePage = old;
    SetConsoleCtrlHandler(restoreCodePage, TRUE);
  }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;
  ~Utf8Console() {
    if (changedCodePage != 0) SetConsoleOutputCP(changedCodePage);
  }
};
}  // namespace

int main() {
  prepareProcess();
  Utf8Console console;
  // Binary, so that a line ends in "\n" as on other systems, not "\r\n".
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args =
      expandWildcards(splitCommandLine(narrow(GetCommandLineW())), listDirectory, systemUpcase);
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
