// The file layer on Windows.
//
// An output is written under a hidden temporary name in its final folder
// (that of the file it replaces, past any symbolic links), marked for
// deletion from the moment it exists: however the program ends (Ctrl-C, a
// closed console, TerminateProcess, a crash), the system removes it with
// the last handle. Only at commit is the mark taken off and the
// file renamed, through its own handle, over the final name.
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "disk/disk.h"
#include "disk/long_path.h"

namespace {

// The names a directory search returned this run, and the output names made
// from them.
std::unordered_set<std::string>& listedNames() {
  static std::unordered_set<std::string> names;
  return names;
}

// Names travel through the program as UTF-8; the file system wants UTF-16,
// and the "\\?\" absolute form, which has no length limit and opens a
// listed name exactly as the listing returned it (trailing dots and spaces
// too, and never as a device). "" for a name whose form, as this Windows
// resolves it, is not a place on a disk: a device (COM1, or NUL typed as
// "nul.cel" where this Windows reads that as NUL), a pipe. Such a name is
// never opened, not even to look at it: opening a serial port raises its
// control lines, and opening a pipe takes up a server's only instance.
std::wstring wide(const char* utf8) {
  std::string path = longPathForm(utf8, listedNames().count(utf8) != 0);
  if (!onDisk(path)) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, w.data(), n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

long realRead(int fd, void* buf, std::size_t n) {
  return _read(fd, buf, static_cast<unsigned>(n));
}
long realWrite(int fd, const void* buf, std::size_t n) {
  return _write(fd, buf, static_cast<unsigned>(n));
}
int realClose(int fd) { return _close(fd); }

// Windows has no inode numbers in stat; the volume serial and file number of
// an open handle serve instead. The 128-bit number where the file system
// gives one (Windows 8 and later): the 64-bit index is not unique on ReFS.
// Elsewhere the 64-bit index. Which of the two a file gets depends on its
// file system alone, so two handles of one file get the same identity.
int identityOfHandle(HANDLE h, FileId& id) {
  FILE_ID_INFO full;
  if (GetFileInformationByHandleEx(h, FileIdInfo, &full, sizeof full)) {
    static_assert(sizeof full.FileId.Identifier == 16);
    std::memcpy(&id.number, full.FileId.Identifier, 8);
    std::memcpy(&id.numberHigh, full.FileId.Identifier + 8, 8);
    id.device = full.VolumeSerialNumber;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return 1;
  id.device = info.dwVolumeSerialNumber;
  id.number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.numberHigh = 0;
  return 0;
}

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

// True when the last component of `path` ("\\?\" form) reaches an entry of
// its folder only by that entry's short 8.3 alias, its long name being
// another: "PICT~E52.pcx" for "picture one.pcx". Writing there would replace
// that other file, which the "\\?\" form does not prevent. False when there
// is no such entry, or the folder cannot be searched.
//
// The directory search matches a name against both names of each entry and
// returns the long one, as no open of the name does.
bool reachesOnlyByShortName(const std::wstring& path) {
  const wchar_t* leaf = path.c_str() + path.find_last_of(L'\\') + 1;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool longName = false;
  do {
    longName = CompareStringOrdinal(found.cFileName, -1, leaf, -1, TRUE) == CSTR_EQUAL;
  } while (!longName && FindNextFileW(h, &found));
  FindClose(h);
  return !longName;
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

// The folder and name an output replaces: those of the file `path` (a
// "\\?\" form) ends at when it exists, through any symbolic links, so that
// the file is replaced and the links kept; else `path`'s own. Returns 1 when
// the existing file is not one that may be written (a folder, a device, a
// read-only file, another file reached by its short name).
int finalPlace(std::wstring path, OutFile& out) {
  if (reachesOnlyByShortName(path)) return 1;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool file = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
    std::wstring final(32768, L'\0');
    const DWORD n = file ? GetFinalPathNameByHandleW(h, final.data(), 32768, FILE_NAME_NORMALIZED)
                         : 0;
    CloseHandle(h);
    // A read-only file could not be opened for writing: it is not replaced
    // either.
    if (!file || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
      return 1;
    out.old.attributes = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (n > 0 && n < 32768) path.assign(final, 0, n);
  }
  const std::string utf8 = narrow(path.c_str());
  const std::size_t cut = utf8.find_last_of('\\') + 1;
  out.place.dir = utf8.substr(0, cut);
  out.place.leaf = utf8.substr(cut);
  return utf8.empty() || out.place.leaf.empty() ? 1 : 0;
}

}  // namespace

Disk disk = {realRead, realWrite, realClose};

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

void noteListedName(const std::string& name) { listedNames().insert(name); }

int openInput(const char* name, InFile& in) {
  const std::wstring path = wide(name);
  if (path.empty()) return 1;
  in.fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
  if (in.fd < 0) return 1;
  struct _stat64 st;
  if (_fstat64(in.fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return 1;
  in.size = static_cast<std::uint64_t>(st.st_size);
  return 0;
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

int inputIdentity(const InFile& in, FileId& id) {
  if (in.fd < 0) return 1;
  return identityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(in.fd)), id);
}

int fileIdentity(const char* name, FileId& id) {
  const std::wstring path = wide(name);
  if (path.empty()) return 1;
  // No access rights asked for: only the identity is wanted.
  HANDLE h = CreateFileW(path.c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  int rc = identityOfHandle(h, id);
  CloseHandle(h);
  return rc;
}

std::string narrow(const wchar_t* utf16) {
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

int listDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  // Every name is listed and the caller matches them itself: the system's
  // own matching would also accept a pattern's match on a file's short
  // 8.3 alias (so *.cel would find "picture.celx").
  const std::wstring pattern = wide((dir + "*").c_str());
  if (pattern.empty()) return 1;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : 1;
  do {
    DirEntry e;
    e.name = narrow(found.cFileName);
    e.hidden = (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    e.system = (found.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0;
    e.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back(std::move(e));
  } while (FindNextFileW(h, &found));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(h);
  return complete ? 0 : 1;
}

#endif  // _WIN32
