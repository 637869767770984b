// Where an output goes on Windows: beside the file it replaces, past any
// links, and never over a file an ordinary open for writing could not
// write (a folder, a device, a read-only file) nor over another file that
// the name reaches only by its short 8.3 alias.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "disk/windows_internal.h"

namespace {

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

}  // namespace

namespace windows_detail {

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

}  // namespace windows_detail

#endif  // _WIN32
