#include "disk/long_path.h"

#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "disk/disk.h"
#endif

namespace {

constexpr std::string_view kVerbatim = "\\\\?\\";  // the prefix file calls take as is
constexpr std::string_view kDevice = "\\\\.\\";

// The names a DOS device is reached by in any folder, with any extension.
constexpr std::string_view kDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",   "COM5",   "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",   "LPT6",   "LPT7",
    "LPT8", "LPT9", "CONIN$", "CONOUT$"};

bool isSep(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An absolute path as the part ".." cannot climb above and the names below
// it: "\\?\" + root + "\" + names joined by '\' gives it back.
struct Resolved {
  std::string root;  // "C:", "UNC\srv\share", or "" below a device prefix
  std::vector<std::string> names;
};

// Adds the components of `rest` to `path`: empty ones (runs of separators)
// and "." vanish, ".." takes the last name off if there is one.
void addNames(Resolved& path, std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = i;
    while (end < rest.size() && !isSep(rest[end])) ++end;
    std::string_view name = rest.substr(i, end - i);
    if (name == "..") {
      if (!path.names.empty()) path.names.pop_back();
    } else if (!name.empty() && name != ".") {
      path.names.emplace_back(name);
    }
    i = end + 1;
  }
}

// The next component of `s` from `i` (which is moved past it and one
// separator).
std::string_view component(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && !isSep(s[i])) ++i;
  std::string_view c = s.substr(start, i - start);
  if (i < s.size()) ++i;
  return c;
}

bool startsWithTwoSeps(std::string_view s) { return s.size() >= 2 && isSep(s[0]) && isSep(s[1]); }

// A local device prefix: two separators, '.' or '?', then a separator or
// the end ("\\.\", "//?/"; the exact "\\?\" is handled before).
bool hasDevicePrefix(std::string_view s) {
  return startsWithTwoSeps(s) && s.size() >= 3 && (s[2] == '.' || s[2] == '?') &&
         (s.size() == 3 || isSep(s[3]));
}

// "srv\share\rest" from `i` of `s`: the root is "UNC\srv\share"; returns
// where rest starts.
std::size_t uncRoot(std::string_view s, std::size_t i, std::string& root) {
  root = "UNC\\";
  root += component(s, i);
  std::string_view share = component(s, i);
  if (!share.empty()) (root += '\\') += share;
  return i;
}

// Splits a path known to be absolute (a current directory).
Resolved resolveAbsolute(std::string_view path) {
  Resolved r;
  std::size_t rest = 0;
  if (path.substr(0, kVerbatim.size()) == kVerbatim) {
    std::string_view tail = path.substr(kVerbatim.size());
    if (tail.size() >= 4 && tail.substr(0, 3) == "UNC" && isSep(tail[3])) {
      addNames(r, tail.substr(uncRoot(tail, 4, r.root)));
      return r;
    }
    rest = kVerbatim.size();
  } else if (hasDevicePrefix(path)) {
    rest = 4;
  } else if (startsWithTwoSeps(path)) {
    rest = uncRoot(path, 2, r.root);
  }
  if (r.root.empty() && rest < path.size()) {
    // A drive ("C:\dir", "\\?\C:\dir") is the root; any other volume
    // name below a device prefix is an ordinary name.
    std::size_t i = rest;
    std::string_view first = component(path, i);
    if (first.size() == 2 && isLetter(first[0]) && first[1] == ':') {
      r.root = {upper(first[0]), ':'};
      rest = i;
    }
  }
  addNames(r, path.substr(rest < path.size() ? rest : path.size()));
  return r;
}

// The device a name in any folder reaches ("nul", "pics\COM1.txt", "con .cel"):
// the last component up to its first '.' or ':', trailing blanks dropped.
// Returns "" when it is not a device name.
std::string_view deviceName(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && !isSep(name[start - 1]) &&
         !(start == 2 && name[1] == ':' && isLetter(name[0]))) {
    --start;
  }
  std::string_view base = name.substr(start);
  base = base.substr(0, base.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : kDeviceNames) {
    if (base.size() != device.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < base.size() && same; ++k) same = upper(base[k]) == device[k];
    if (same) return base;
  }
  return {};
}

std::string join(const Resolved& r, bool trailingSep) {
  std::string out(kVerbatim);
  out += r.root;
  bool first = r.root.empty();
  for (const std::string& name : r.names) {
    if (!first) out += '\\';
    out += name;
    first = false;
  }
  // A bare drive is its root folder: "\\?\C:" alone would be the volume.
  bool bareDrive = r.names.empty() && r.root.size() == 2;
  if ((trailingSep && !r.names.empty()) || bareDrive) out += '\\';
  return out;
}

}  // namespace

std::size_t devicePrefixLength(std::string_view path) {
  return hasDevicePrefix(path) && path.size() >= 4 ? 4 : 0;
}

std::string longPathForm(std::string_view name, std::string_view cwd, DriveDirectory ofDrive) {
  if (name.empty()) return std::string();
  if (name.substr(0, kVerbatim.size()) == kVerbatim) return std::string(name);
  bool trailingSep = isSep(name.back());
  Resolved r;
  if (hasDevicePrefix(name)) {
    addNames(r, name.substr(name.size() > 4 ? 4 : name.size()));
    return join(r, trailingSep);
  }
  if (startsWithTwoSeps(name)) {
    std::size_t rest = uncRoot(name, 2, r.root);
    addNames(r, name.substr(rest));
    return join(r, trailingSep);
  }
  std::string_view device = deviceName(name);
  if (!device.empty()) return std::string(kDevice) + std::string(device);
  bool drive = name.size() >= 2 && isLetter(name[0]) && name[1] == ':';
  if (drive && name.size() >= 3 && isSep(name[2])) {
    r.root = {upper(name[0]), ':'};
    addNames(r, name.substr(3));
    return join(r, trailingSep);
  }
  r = resolveAbsolute(cwd);
  if (drive) {
    // "D:x" is relative to D:'s own current directory, which is the
    // process's one only when that is on D:.
    std::string letterRoot = {upper(name[0]), ':'};
    if (r.root != letterRoot) {
      std::string dir = ofDrive(letterRoot[0]);
      r = dir.empty() ? Resolved{letterRoot, {}} : resolveAbsolute(dir);
    }
    addNames(r, name.substr(2));
  } else if (isSep(name[0])) {
    r.names.clear();  // rooted: the root of the current directory's drive or share
    addNames(r, name.substr(1));
  } else {
    addNames(r, name);
  }
  return join(r, trailingSep);
}

#ifdef _WIN32
namespace {

// The system keeps each drive's current directory (in the "=D:" variables);
// the full path of "D:" alone is it.
std::string systemDriveDirectory(char drive) {
  const wchar_t driveOnly[] = {static_cast<wchar_t>(drive), L':', L'\0'};
  DWORD n = GetFullPathNameW(driveOnly, 0, nullptr, nullptr);
  if (n == 0) return std::string();
  std::wstring w(n, L'\0');
  n = GetFullPathNameW(driveOnly, n, w.data(), nullptr);
  w.resize(n);
  return narrow(w.c_str());
}

}  // namespace

std::string longPathForm(const char* name) {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(n, L'\0');
  n = n == 0 ? 0 : GetCurrentDirectoryW(n, cwd.data());
  cwd.resize(n);
  return longPathForm(name, narrow(cwd.c_str()), systemDriveDirectory);
}
#endif
