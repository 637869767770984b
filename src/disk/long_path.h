// Windows file names in the form that has no length limit: "\\?\" and the
// absolute path, resolved as GetFullPathNameW resolves it ('.' and '..'
// removed, '/' made '\', a drive-relative "D:x" from D:'s own current
// directory), but with every name kept exactly as given: the trailing dots
// and spaces Windows would strip are part of the name a directory listing
// returned. Portable, so that the rules are tested everywhere.
#pragma once

#include <string>
#include <string_view>

// The current directory of `drive` (an upper-case letter) as an absolute
// path, such as "D:\\work". Returns "" when the drive has none known.
using DriveDirectory = std::string (*)(char drive);

// The "\\?\" form of the UTF-8 Windows path `name` when the current
// directory is `cwd` (absolute: "C:\\dir", "\\\\server\\share\\dir" or a
// "\\?\" form) and other drives' current directories come from `ofDrive`:
//   "a.cel"            -> "\\?\C:\dir\a.cel"
//   "D:x.cel"          -> "\\?\" + ofDrive('D') + "\x.cel" ("D:\" if none)
//   "\\srv\share\x"    -> "\\?\UNC\srv\share\x"
//   "\\.\C:\a\..\b"    -> "\\?\C:\b"
//   "\\?\anything"     -> unchanged (already in this form)
//   "pics\nul.txt"     -> "\\.\nul" (a DOS device name stays a device)
// A trailing separator is kept. Returns "" for "" (no such file), else
// never fails.
std::string longPathForm(std::string_view name, std::string_view cwd, DriveDirectory ofDrive);

// Length of a local device prefix at the start of `path`: two separators,
// '.' or '?', and a separator ("\\?\", "\\.\", "//?/"). 0 when it has none.
std::size_t devicePrefixLength(std::string_view path);

#ifdef _WIN32
// longPathForm of the UTF-8 `name` against this process's current
// directories. Returns "" for "".
std::string longPathForm(const char* name);
#endif
