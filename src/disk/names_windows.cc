// Names on Windows: every name reaches the system as a "\\?\" UTF-16 path,
// or not at all where it is no place on a disk (a device, a pipe), which
// is then never opened; a name a listing returned is opened exactly as
// listed. Listings match nothing themselves.
#ifdef _WIN32

#include <windows.h>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "disk/long_path.h"
#include "disk/windows_internal.h"

namespace {

// The names a directory search returned this run, and the output names made
// from them.
std::unordered_set<std::string>& listedNames() {
  static std::unordered_set<std::string> names;
  return names;
}

}  // namespace

namespace windows_detail {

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

}  // namespace windows_detail

using namespace windows_detail;

void noteListedName(const std::string& name) { listedNames().insert(name); }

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
