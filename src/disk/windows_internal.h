// What the Windows files of the file layer share, and nothing else
// includes: the one way a name reaches the system, a file's identity from
// its handle, and where an output goes.
//
//   windows_calls.cc          the `disk` table and its real calls
//   names_windows.cc          names to and from the system, and listings
//   input_windows.cc          inputs and identities
//   output_place_windows.cc   where an output goes, and what it may replace
//   replace_windows.cc        creating and committing an output, and the
//                             console events that must not split a commit
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "disk/disk.h"

namespace windows_detail {

// Names travel through the program as UTF-8; the file system wants UTF-16,
// and the "\\?\" absolute form, which has no length limit and opens a
// listed name exactly as the listing returned it (trailing dots and spaces
// too, and never as a device). "" for a name whose form, as this Windows
// resolves it, is not a place on a disk: a device (COM1, or NUL typed as
// "nul.cel" where this Windows reads that as NUL), a pipe. Such a name is
// never opened, not even to look at it: opening a serial port raises its
// control lines, and opening a pipe takes up a server's only instance.
std::wstring wide(const char* utf8);

// Windows has no inode numbers in stat; the volume serial and file number of
// an open handle serve instead. The 128-bit number where the file system
// gives one (Windows 8 and later): the 64-bit index is not unique on ReFS.
// Elsewhere the 64-bit index. Which of the two a file gets depends on its
// file system alone, so two handles of one file get the same identity.
int identityOfHandle(HANDLE h, FileId& id);

// The folder and name an output replaces: those of the file `path` (a
// "\\?\" form) ends at when it exists, through any symbolic links, so that
// the file is replaced and the links kept; else `path`'s own. Returns 1 when
// the existing file is not one that may be written (a folder, a device, a
// read-only file, another file reached by its short name).
int finalPlace(std::wstring path, OutFile& out);

}  // namespace windows_detail

#endif  // _WIN32
