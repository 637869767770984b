// What the Windows end-to-end tests need from Windows itself, which Python
// on the POSIX side of wine cannot do:
//
//   win_helper attrib NAME [+h|-h|+s|-s|+r|-r ...]
//     Applies the changes, then prints the file's attributes as letters
//     ("hsra", "-" for each one missing). Exit 1 when the file has none.
//   win_helper interrupt HOW FOLDER BYTES -- COMMAND...
//     Starts COMMAND in this console, waits until a .quilter-*.tmp file in
//     FOLDER holds at least BYTES, then interrupts it: HOW is ctrl-c (the
//     console's Ctrl-C to every process of the console), ctrl-break or close
//     (that console event delivered to COMMAND alone), or terminate
//     (TerminateProcess). Prints "temporary ATTRIBUTES SIZE" as it was seen,
//     COMMAND's exit code in hex, and "codepage BEFORE AFTER", the console's
//     output code page before COMMAND started and after it ended. Exit 2
//     when COMMAND ended before the temporary grew that large.
//   win_helper hold NAME -- COMMAND...
//     Runs COMMAND while NAME is open here for reading, shared for reading
//     only (so it can be neither written, deleted nor replaced meanwhile);
//     prints COMMAND's exit code in hex.
//   win_helper hold-sharing-delete NAME -- COMMAND...
//     The same, NAME shared for reading and deletion, as programs open a
//     file they let others replace; then prints, in hex, the bytes this
//     handle reads from the start of the file it holds.
//   win_helper short NAME
//     Prints the last component of NAME's short 8.3 form (GetShortPathNameW).
//   win_helper posix-rename FOLDER
//     Prints "yes" when the system renames as POSIX does in FOLDER
//     (FileRenameInfoEx with FILE_RENAME_FLAG_POSIX_SEMANTICS replacing a
//     file held open, sharing deletion), else "no".
//   win_helper pipe NAME -- COMMAND...
//     Serves the named pipe \\.\pipe\NAME (one instance) while COMMAND runs;
//     prints COMMAND's exit code in hex, then "client" when a client
//     connected meanwhile, else "no client".
//
// The console delivers an event by starting a thread at CtrlRoutine in each
// process it goes to; ctrl-break and close do the same, because wine 8
// refuses GenerateConsoleCtrlEvent for Ctrl-Break (ERROR_INVALID_HANDLE)
// and a console without a window cannot be closed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kPollMs = 5;
constexpr DWORD kWaitMs = 60000;       // for COMMAND to end once interrupted
constexpr DWORD kStillActive = 0x103;  // the exit code of a running process

int usage() {
  std::fputs("usage: win_helper attrib NAME [+h|-h|+s|-s|+r|-r ...]\n"
             "       win_helper interrupt ctrl-c|ctrl-break|close|terminate FOLDER BYTES"
             " -- COMMAND...\n"
             "       win_helper hold|hold-sharing-delete NAME -- COMMAND...\n"
             "       win_helper short NAME\n"
             "       win_helper posix-rename FOLDER\n"
             "       win_helper pipe NAME -- COMMAND...\n",
             stderr);
  return 64;
}

// The attributes as letters, "hsra" with "-" for each one missing.
void printAttributes(DWORD a) {
  std::printf("%c%c%c%c", a & FILE_ATTRIBUTE_HIDDEN ? 'h' : '-',
              a & FILE_ATTRIBUTE_SYSTEM ? 's' : '-', a & FILE_ATTRIBUTE_READONLY ? 'r' : '-',
              a & FILE_ATTRIBUTE_ARCHIVE ? 'a' : '-');
}

int attrib(int argc, wchar_t** argv) {
  const wchar_t* name = argv[2];
  DWORD a = GetFileAttributesW(name);
  if (a == INVALID_FILE_ATTRIBUTES) return 1;
  for (int i = 3; i < argc; ++i) {
    const wchar_t* change = argv[i];
    DWORD bit = 0;
    switch (change[0] != 0 ? change[1] : 0) {
      case L'h': bit = FILE_ATTRIBUTE_HIDDEN; break;
      case L's': bit = FILE_ATTRIBUTE_SYSTEM; break;
      case L'r': bit = FILE_ATTRIBUTE_READONLY; break;
      default: return usage();
    }
    if (change[0] == L'+') a |= bit;
    else if (change[0] == L'-') a &= ~bit;
    else return usage();
  }
  if (argc > 3) {
    a &= ~FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(name, a == 0 ? FILE_ATTRIBUTE_NORMAL : a)) return 1;
    a = GetFileAttributesW(name);
  }
  printAttributes(a);
  std::printf("\n");
  return 0;
}

// The largest .quilter-*.tmp in `folder`: its size in bytes (-1 when there
// is none) and its attributes.
long long temporarySize(const std::wstring& folder, DWORD& attributes) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"\\.quilter-*.tmp").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return -1;
  long long largest = -1;
  do {
    long long size = (static_cast<long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    if (size > largest) {
      largest = size;
      attributes = found.dwFileAttributes;
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return largest;
}

// Delivers `event` to `process` alone, as the console does. Returns false
// when it cannot.
bool deliverEvent(HANDLE process, DWORD event) {
  // kernelbase.dll sits at one address in every process.
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) return false;
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                     reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

// Starts COMMAND, everything after the first " -- " of this helper's raw
// command line, with this helper's standard handles. Returns false when
// it cannot.
bool start(PROCESS_INFORMATION& pi) {
  const wchar_t* dashes = std::wcsstr(GetCommandLineW(), L" -- ");
  if (dashes == nullptr) return false;
  std::wstring command = dashes + 4;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi))
    return true;
  std::fprintf(stderr, "win_helper: cannot start the command (error %lu)\n", GetLastError());
  return false;
}

// Waits for COMMAND to end and prints its exit code. Returns 1 when it did
// not end in time.
int finish(const PROCESS_INFORMATION& pi) {
  if (WaitForSingleObject(pi.hProcess, kWaitMs) != WAIT_OBJECT_0) {
    std::fputs("win_helper: the command did not end\n", stderr);
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  DWORD code = kStillActive;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("%lx\n", static_cast<unsigned long>(code));
  return 0;
}

int hold(int argc, wchar_t** argv, bool sharingDelete) {
  if (argc < 5 || std::wcscmp(argv[3], L"--") != 0) return usage();
  HANDLE held = CreateFileW(argv[2], GENERIC_READ,
                            FILE_SHARE_READ | (sharingDelete ? FILE_SHARE_DELETE : 0), nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  PROCESS_INFORMATION pi{};
  if (!start(pi)) return 1;
  int rc = finish(pi);
  if (rc == 0 && sharingDelete) {
    unsigned char buf[4096];
    DWORD got = 0;
    if (!ReadFile(held, buf, sizeof buf, &got, nullptr)) rc = 1;
    for (DWORD i = 0; i < got; ++i) std::printf("%02x", buf[i]);
    std::printf("\n");
  }
  CloseHandle(held);
  return rc;
}

int shortName(wchar_t** argv) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetShortPathNameW(argv[2], buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  const wchar_t* leaf = std::wcsrchr(buf, L'\\');
  std::printf("%ls\n", leaf != nullptr ? leaf + 1 : buf);
  return 0;
}

// Makes the file `name` anew, holding `text`. Returns false when it
// cannot be.
bool makeFile(const std::wstring& name, const char* text) {
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const BOOL ok = WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &put, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

int posixRename(wchar_t** argv) {
  wchar_t full[MAX_PATH];
  if (GetFullPathNameW(argv[2], MAX_PATH, full, nullptr) == 0) return 1;
  const std::wstring folder = full;
  const std::wstring from = folder + L"\\posix-rename-from", to = folder + L"\\posix-rename-to";
  if (!makeFile(from, "new") || !makeFile(to, "old")) return 1;
  HANDLE held = CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE moved = CreateFileW(from.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  bool renamed = false;
  if (held != INVALID_HANDLE_VALUE && moved != INVALID_HANDLE_VALUE) {
    // FileRenameInfoEx (22), FILE_RENAME_FLAG_REPLACE_IF_EXISTS (1) and
    // FILE_RENAME_FLAG_POSIX_SEMANTICS (2), in the layout it reads.
    struct {
      DWORD flags;
      HANDLE root;
      DWORD length;
      WCHAR name[MAX_PATH];
    } info{};
    info.flags = 1 | 2;
    info.length = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::wmemcpy(info.name, to.c_str(), to.size());
    renamed = SetFileInformationByHandle(moved, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), &info,
                                         sizeof info) != FALSE;
  }
  if (moved != INVALID_HANDLE_VALUE) CloseHandle(moved);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  DeleteFileW(from.c_str());
  DeleteFileW(to.c_str());
  std::printf(renamed ? "yes\n" : "no\n");
  return 0;
}

int pipe(int argc, wchar_t** argv) {
  if (argc < 5 || std::wcscmp(argv[3], L"--") != 0) return usage();
  const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[2];
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return 1;
  OVERLAPPED waiting{};
  waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Listening from before COMMAND starts: a client that comes completes it.
  bool connected = false;
  if (!ConnectNamedPipe(server, &waiting)) {
    const DWORD e = GetLastError();
    connected = e == ERROR_PIPE_CONNECTED;
    if (!connected && e != ERROR_IO_PENDING) return 1;
  }
  PROCESS_INFORMATION pi{};
  if (!start(pi)) return 1;
  int rc = finish(pi);
  if (!connected) connected = WaitForSingleObject(waiting.hEvent, 0) == WAIT_OBJECT_0;
  std::printf(connected ? "client\n" : "no client\n");
  CancelIo(server);
  CloseHandle(waiting.hEvent);
  CloseHandle(server);
  return rc;
}

// This helper shares the console with COMMAND, so the event reaches it too.
BOOL WINAPI ignoreEvent(DWORD) { return TRUE; }

int interrupt(int argc, wchar_t** argv) {
  if (argc < 7 || std::wcscmp(argv[5], L"--") != 0) return usage();
  const std::wstring how = argv[2];
  if (how != L"ctrl-c" && how != L"ctrl-break" && how != L"close" && how != L"terminate")
    return usage();
  const std::wstring folder = argv[3];
  const long long bytes = std::wcstoll(argv[4], nullptr, 10);
  const UINT codePage = GetConsoleOutputCP();
  PROCESS_INFORMATION pi{};
  if (!start(pi)) return 1;
  SetConsoleCtrlHandler(ignoreEvent, TRUE);
  long long seen = -1;
  DWORD attributes = 0;
  while ((seen = temporarySize(folder, attributes)) < bytes) {
    if (WaitForSingleObject(pi.hProcess, kPollMs) == WAIT_OBJECT_0) {
      std::fprintf(stderr, "win_helper: the command ended first (temporary: %lld bytes)\n", seen);
      return 2;
    }
  }
  BOOL sent;
  if (how == L"terminate") sent = TerminateProcess(pi.hProcess, 1);
  else if (how == L"ctrl-c") sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  else sent = deliverEvent(pi.hProcess, how == L"close" ? CTRL_CLOSE_EVENT : CTRL_BREAK_EVENT);
  if (!sent) {
    std::fprintf(stderr, "win_helper: cannot send the event (error %lu)\n", GetLastError());
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  std::printf("temporary ");
  printAttributes(attributes);
  std::printf(" %lld\n", seen);
  if (finish(pi) != 0) return 1;
  std::printf("codepage %u %u\n", codePage, GetConsoleOutputCP());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"attrib") == 0) return attrib(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"interrupt") == 0) return interrupt(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"hold") == 0) return hold(argc, argv, false);
  if (argc >= 2 && std::wcscmp(argv[1], L"hold-sharing-delete") == 0) return hold(argc, argv, true);
  if (argc == 3 && std::wcscmp(argv[1], L"short") == 0) return shortName(argv);
  if (argc == 3 && std::wcscmp(argv[1], L"posix-rename") == 0) return posixRename(argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"pipe") == 0) return pipe(argc, argv);
  return usage();
}
