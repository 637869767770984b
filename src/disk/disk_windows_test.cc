// The Windows file layer where the batch cannot show it: a pipe named as an
// output is never opened; and the console handler prepareProcess installs:
// an event that comes during a commit waits for it to end, no commit begins
// after one, and the event goes on to the system's own handler. A program
// of its own, because the event takes the commit lock for good: that test
// is defined last, so that it runs last.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "disk/disk.h"

namespace {

// Long enough for a handler that is not held back to have run many times
// over; a held one never runs, however long this is.
constexpr DWORD kGraceMs = 300;

HANDLE passedOn;  // set once the handler after prepareProcess's has run

// Registered before prepareProcess's handler, so the system calls it next;
// it stands in for the system's ending, which would end this test.
BOOL WINAPI nextHandler(DWORD) {
  SetEvent(passedOn);
  return TRUE;
}

// Delivers `event` to this process as the console does: a new thread at
// CtrlRoutine. Returns that thread, or nullptr.
HANDLE deliver(DWORD event) {
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) return nullptr;
  return CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(std::uintptr_t{event}), 0,
                      nullptr);
}

bool exists(const std::string& name) {
  return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string scratchName(const char* leaf) {
  char dir[MAX_PATH];
  DWORD n = GetTempPathA(MAX_PATH, dir);
  return std::string(dir, n) + "quilter-" + std::to_string(GetCurrentProcessId()) + "-" + leaf;
}

// Closes the output's file on behalf of commitOutput (inside its lock),
// after checking that an event sent meanwhile is held back.
bool heldBack = false;
int closeDuringEvent(int fd) {
  HANDLE t = deliver(CTRL_BREAK_EVENT);
  heldBack = t != nullptr && WaitForSingleObject(passedOn, kGraceMs) == WAIT_TIMEOUT;
  if (t != nullptr) CloseHandle(t);
  return _close(fd);
}

DWORD WINAPI commitIn(void* out) {
  commitOutput(*static_cast<OutFile*>(out));
  return 0;
}

}  // namespace

TEST(Devices, APipeIsNeverOpenedAsInputOrOutput) {
  const std::wstring pipe = L"\\\\.\\pipe\\quilter-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OVERLAPPED waiting{};
  waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(ConnectNamedPipe(server, &waiting));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  const std::string name(pipe.begin(), pipe.end());
  std::string verbatim = name;
  verbatim[2] = '?';
  for (const std::string& n : {name, verbatim}) {
    InFile picture;
    OutFile out;
    EXPECT_EQ(createOutput(n.c_str(), picture, out), CreateResult::refused) << n;
    EXPECT_EQ(out.fd, -1) << n;
    FileId id;
    EXPECT_EQ(fileIdentity(n.c_str(), id), 1) << n;
    InFile in;
    EXPECT_EQ(openInput(n.c_str(), in), 1) << n;
  }
  // A client would have completed the wait.
  EXPECT_EQ(WaitForSingleObject(waiting.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CancelIo(server);
  CloseHandle(waiting.hEvent);
  CloseHandle(server);
}

TEST(ConsoleEvent, WaitsForACommitAndNoCommitFollows) {
  passedOn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(passedOn, nullptr);
  ASSERT_TRUE(SetConsoleCtrlHandler(nextHandler, TRUE));
  prepareProcess();
  const std::uint8_t bytes[] = {10, 5, 1, 8};

  const std::string first = scratchName("first.pcx");
  {
    DiskOverride restore;
    OutFile out;
    InFile picture;
    ASSERT_EQ(createOutput(first.c_str(), picture, out), CreateResult::ok);
    ASSERT_EQ(writeAll(out, bytes, sizeof bytes), 0);
    disk.close = closeDuringEvent;
    EXPECT_EQ(commitOutput(out), 0);
  }
  EXPECT_TRUE(heldBack) << "the event went on while the output was being committed";
  EXPECT_TRUE(exists(first));
  // Once the commit is over, the event goes on to the next handler.
  EXPECT_EQ(WaitForSingleObject(passedOn, INFINITE), WAIT_OBJECT_0);
  DeleteFileA(first.c_str());

  // The event keeps the lock: a later commit waits for ever, and the output
  // never gets its name. The file stays marked, and goes when this ends.
  const std::string second = scratchName("second.pcx");
  static OutFile out;
  InFile picture;
  ASSERT_EQ(createOutput(second.c_str(), picture, out), CreateResult::ok);
  ASSERT_EQ(writeAll(out, bytes, sizeof bytes), 0);
  HANDLE t = CreateThread(nullptr, 0, commitIn, &out, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, kGraceMs), WAIT_TIMEOUT);
  EXPECT_FALSE(exists(second));
}

#endif  // _WIN32
