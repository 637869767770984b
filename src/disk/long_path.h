// Windows file names in the form that has no length limit: "\\?\" and the
// absolute path. The system resolves a typed name by its own rules ('.' and
// '..', '/', drive-relative names, shares, and which names are devices, as
// that version of Windows has them); only a name a directory search
// returned keeps its last component as listed, because the system would
// strip the trailing dots and spaces that are part of it. The rewriting of
// the system's answer is portable, so that it is tested everywhere.
#pragma once

#include <string>
#include <string_view>

// The "\\?\" form of `full`, a UTF-8 absolute path as GetFullPathNameW
// gives it; `typedAsDevice` when the name it was made from began with a
// local device prefix ("\\.\", "//?/", or "\\." alone):
//   "C:\dir\a.cel"   -> "\\?\C:\dir\a.cel"
//   "\\srv\share\x"  -> "\\?\UNC\srv\share\x"
//   "\\.\nul"        -> "\\.\nul" (a device the system found stays one),
//                       "\\?\nul" when typed so
//   "\\?\C:\x"       -> unchanged
// Returns "" for "". Never fails.
std::string longFormOf(std::string_view full, bool typedAsDevice);

// `dir`, a folder in "\\?\" form, with the name `leaf` inside it, taken as
// it is. Never fails.
std::string withLeaf(std::string dir, std::string_view leaf);

// Length of a local device prefix at the start of `path`: two separators,
// '.' or '?', and a separator ("\\?\", "\\.\", "//?/"). 0 when it has none.
std::size_t devicePrefixLength(std::string_view path);

// True when `longForm`, a name as longFormOf gives it, is a place on a
// disk: on a drive ("\\?\C:\..."), on a volume mounted without a letter
// ("\\?\Volume{GUID}\..."), or on a server's share ("\\?\UNC\srv\share\..."),
// though not its "pipe" or "mailslot" share, where names are pipes and
// mailslots. Anything else is a device or a device's own names, which no
// open of a file may touch: "\\.\COM1" (the system found a device name),
// "\\?\pipe\x", "\\?\C:" (the volume itself), "\\?\GLOBALROOT\...".
// Never fails.
bool onDisk(std::string_view longForm);

#ifdef _WIN32
// The "\\?\" form of the UTF-8 `name` as the system resolves it against this
// process's current directories. With `listed`, `name` is a directory part
// as typed followed by a name a directory search returned, or the output
// name made from one: only the directory part is resolved, and the last
// component names that file in that folder exactly, never a device. Returns
// "" for "", or when the system cannot resolve it.
std::string longPathForm(const char* name, bool listed = false);
#endif
