#include "disk/long_path.h"

#ifdef _WIN32
#include <windows.h>

#include "disk/disk.h"
#endif

namespace {

constexpr std::string_view kVerbatim = "\\\\?\\";  // the prefix file calls take as is

bool isSep(char c) { return c == '\\' || c == '/'; }

// A name typed with a local device prefix, "\\." alone included.
bool typedDevicePath(std::string_view s) {
  return s.size() >= 3 && isSep(s[0]) && isSep(s[1]) && (s[2] == '.' || s[2] == '?') &&
         (s.size() == 3 || isSep(s[3]));
}

}  // namespace

std::size_t devicePrefixLength(std::string_view path) {
  return path.size() >= 4 && typedDevicePath(path) ? 4 : 0;
}

std::string longFormOf(std::string_view full, bool typedAsDevice) {
  if (full.empty()) return std::string();
  if (full.substr(0, kVerbatim.size()) == kVerbatim) return std::string(full);
  if (devicePrefixLength(full) != 0) {
    // "\\.\" from the system on a name typed without it: the name is a
    // device, and must be opened as one.
    if (!typedAsDevice) return std::string(full);
    return std::string(kVerbatim) + std::string(full.substr(4));
  }
  if (full.size() >= 2 && isSep(full[0]) && isSep(full[1]))
    return std::string(kVerbatim) + "UNC\\" + std::string(full.substr(2));
  return std::string(kVerbatim) + std::string(full);
}

namespace {
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII letters compared without case, as the system compares these names.
bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" at the start of `s`.
bool startsWithVolumeName(std::string_view s) {
  constexpr std::string_view kShape = "Volume{........-....-....-....-............}";
  if (s.size() < kShape.size() || !sameLetters(s.substr(0, 7), kShape.substr(0, 7))) return false;
  for (std::size_t i = 7; i < kShape.size(); ++i) {
    if (kShape[i] == '.' ? !isHex(s[i]) : s[i] != kShape[i]) return false;
  }
  return true;
}
}  // namespace

bool onDisk(std::string_view longForm) {
  if (longForm.substr(0, kVerbatim.size()) != kVerbatim) return false;
  const std::string_view rest = longForm.substr(kVerbatim.size());
  // A drive, and a path on it: "C:" alone is the volume, not its root.
  if (rest.size() >= 3 && isLetter(rest[0]) && rest[1] == ':' && rest[2] == '\\') return true;
  if (startsWithVolumeName(rest)) {
    const std::size_t n = std::string_view("Volume{}").size() + 36;
    return rest.size() > n && rest[n] == '\\';
  }
  if (!sameLetters(rest.substr(0, 4), "UNC\\")) return false;
  const std::string_view server = rest.substr(4, rest.find('\\', 4) - 4);
  if (server.empty() || 4 + server.size() >= rest.size()) return false;
  std::string_view share = rest.substr(4 + server.size() + 1);
  share = share.substr(0, share.find('\\'));
  return !share.empty() && !sameLetters(share, "pipe") && !sameLetters(share, "mailslot");
}

std::string withLeaf(std::string dir, std::string_view leaf) {
  if (!dir.empty() && !isSep(dir.back())) dir += '\\';
  return dir += leaf;
}

#ifdef _WIN32
namespace {

std::wstring utf16(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// The system's absolute path of `name`. Always asked with a buffer, never
// for the size alone: wine 8 can hang in that query for a bare drive ("Z:")
// under a long current folder.
std::string systemFullPath(std::string_view name) {
  const std::wstring w = utf16(name);
  if (w.empty()) return std::string();
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::string();
    if (n < full.size()) {
      full.resize(n);
      return narrow(full.c_str());
    }
    full.resize(n);
  }
}

}  // namespace

std::string longPathForm(const char* name, bool listed) {
  const std::string_view path = name;
  if (path.empty()) return std::string();
  if (path.substr(0, kVerbatim.size()) == kVerbatim) return std::string(path);
  if (!listed) return longFormOf(systemFullPath(path), typedDevicePath(path));
  const std::size_t cut = path.find_last_of("/\\:") + 1;  // npos + 1 is 0
  const std::string_view dir = cut == 0 ? std::string_view(".") : path.substr(0, cut);
  const std::string folder = longFormOf(systemFullPath(dir), typedDevicePath(dir));
  return folder.empty() ? folder : withLeaf(folder, path.substr(cut));
}
#endif
