// Creating and committing an output on Windows, so that the final name
// is only ever touched by the commit. An output is written under a hidden
// temporary name in its final folder, marked for deletion from the moment
// it exists: however the program ends (Ctrl-C, a closed console,
// TerminateProcess, a crash), the system removes it with the last handle.
// Only at commit is the mark taken off and the file renamed, through its
// own handle, over the final name; a console event waits for a commit
// under way to end.
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/windows_internal.h"

namespace {

using namespace windows_detail;

// Sets or clears the deletion mark of an open file. Returns 1 when it cannot.
int markForDeletion(HANDLE h, bool on) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = on ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) ? 0 : 1;
}

// FileRenameInfoEx and its flags (Windows 10 1607 and later), which the
// C runtime's headers name only for programs built for that version alone.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// The one layout both rename classes take: FileRenameInfo reads a BOOLEAN
// where FileRenameInfoEx reads its flags.
struct RenameInfo {
  DWORD flagsOrReplace;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
static_assert(offsetof(RenameInfo, rootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfo, fileName) == offsetof(FILE_RENAME_INFO, FileName));

int renameAs(HANDLE h, const std::wstring& target, FILE_INFO_BY_HANDLE_CLASS how, DWORD flags) {
  const std::size_t size = sizeof(RenameInfo) + target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(size, 0);
  auto* info = reinterpret_cast<RenameInfo*>(buf.data());
  info->flagsOrReplace = flags;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->fileName, target.c_str(), target.size() * sizeof(wchar_t));
  return SetFileInformationByHandle(h, how, info, static_cast<DWORD>(size)) ? 0 : 1;
}

// Renames the open file `h` to `target`, replacing a file of that name.
// Returns 1 when it cannot.
//
// As POSIX renames, where the system can: a file another program holds
// open, sharing deletion, is then replaced, the holder keeping the bytes it
// has open, where the plain rename is refused until the holder closes it.
// Older Windows, file systems without the semantics (FAT) and wine 8 refuse
// the call (wine: ERROR_INVALID_PARAMETER); the plain rename follows, as it
// does whenever the first fails: a holder that shares nothing then still
// has the rename refused, and the older file stays.
//
// `target` is a full path (wide() gives one), which names one place however
// the name is read:
// wine turns a bare or relative name into a path from the current folder,
// not from the file's own (a bare "a.pcx" for pics\.quilter-1-0.tmp landed
// in .\a.pcx), where Windows documents no single reading.
int renameHandle(HANDLE h, const std::wstring& target) {
  if (renameAs(h, target, kFileRenameInfoEx, kRenameReplaceIfExists | kRenamePosixSemantics) == 0)
    return 0;
  return renameAs(h, target, FileRenameInfo, TRUE);
}

// Held while an output is being committed, and taken for good by a console
// event: the program then ends with no commit half done.
CRITICAL_SECTION commitLock;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
    return FALSE;
  EnterCriticalSection(&commitLock);
  // Not handled: the system's own handler ends the program as Ctrl-C always
  // does, and the marked temporary goes with its handle.
  return FALSE;
}

struct CommitHeld {
  CommitHeld() { EnterCriticalSection(&commitLock); }
  CommitHeld(const CommitHeld&) = delete;
  CommitHeld& operator=(const CommitHeld&) = delete;
  ~CommitHeld() { LeaveCriticalSection(&commitLock); }
};

}  // namespace

using namespace windows_detail;

void prepareProcess() {
  InitializeCriticalSection(&commitLock);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

OutFile::~OutFile() {
  // Still marked: closing the last handle removes it. Where the mark could
  // not be set, the name goes.
  if (fd >= 0) disk.close(fd);
  if (!tempLeaf.empty() && !marked) DeleteFileW(wide((place.dir + tempLeaf).c_str()).c_str());
}

CreateResult createOutput(const char* name, const InFile&, OutFile& out) {
  const std::string_view typed = name;
  if (typed.empty() || typed.find_last_of("/\\:") + 1 == typed.size()) return CreateResult::refused;
  const std::wstring path = wide(name);
  if (path.empty() || finalPlace(path, out) != 0) return CreateResult::refused;
  static unsigned serial = 0;
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    char leaf[64];
    std::snprintf(leaf, sizeof leaf, ".quilter-%ld-%u.tmp", static_cast<long>(_getpid()),
                  serial++);
    // DELETE access, for the mark and the rename by handle.
    HANDLE h = CreateFileW(wide((out.place.dir + leaf).c_str()).c_str(), GENERIC_WRITE | DELETE, 0,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return CreateResult::refused;
    }
    out.tempLeaf = leaf;
    out.marked = markForDeletion(h, true) == 0;
    out.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (out.fd < 0) {
      CloseHandle(h);
      return CreateResult::refused;
    }
    return CreateResult::ok;
  }
  return CreateResult::refused;
}

int commitOutput(OutFile& out) {
  const std::wstring target = wide((out.place.dir + out.place.leaf).c_str());
  if (target.empty()) return 1;
  CommitHeld held;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(out.fd));
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return 1;
  // The temporary's own hiding goes; the older file's hidden and system
  // attributes come back. What the file system set itself (archive) stays,
  // and a file left with none is "normal", the one value that means none.
  // Zero times leave the times alone.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  basic.FileAttributes = (basic.FileAttributes & ~(kKept | FILE_ATTRIBUTE_NORMAL)) |
                         out.old.attributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return 1;
  // Asked before the rename too, so that a system that cannot say fails
  // the commit with the final name as it was.
  if (identityOfHandle(h, out.written) != 0) return 1;
  if (out.marked) {
    if (markForDeletion(h, false) != 0) return 1;
    out.marked = false;
  }
  if (renameHandle(h, target) != 0) {
    // Unrenamed, it must go again however this ends.
    out.marked = markForDeletion(h, true) == 0;
    return 1;
  }
  // And again under its final name: FAT may give a file another index when
  // it is renamed to a longer name. Should the system not say now, the
  // identity from before stands; the file is written either way.
  FileId renamed;
  if (identityOfHandle(h, renamed) == 0) out.written = renamed;
  out.tempLeaf.clear();
  int fd = out.fd;
  out.fd = -1;
  return disk.close(fd) != 0 ? 1 : 0;
}

#endif  // _WIN32
