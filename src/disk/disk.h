// The program's whole contact with the file system. The primitive calls go
// through the `disk` table so that tests can make any of them fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcx/pcx.h"

// Primitive calls, each like its POSIX namesake: -1 with errno set on failure.
struct Disk {
  long (*read)(int fd, void* buf, std::size_t n);
  long (*write)(int fd, const void* buf, std::size_t n);
  int (*close)(int fd);
  // Replaces `to` with `from` in one step, as POSIX rename does.
  int (*rename)(const char* from, const char* to);
};
extern Disk disk;

// What makes two names the same file (device and file number).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
};

// An open input file; closed when it goes out of scope.
struct InFile {
  int fd = -1;
  std::uint64_t size = 0;  // length at open time
  FileId id;
  InFile() = default;
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  ~InFile();
};

// An output file being written under a temporary name in its final folder.
// Unless commitOutput succeeded, the temporary is removed when it goes out
// of scope and the final name is never touched.
struct OutFile {
  int fd = -1;
  std::string tempName;
  std::string finalName;
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();
};

// Opens the regular file `name` for reading. Returns 1 when it does not
// exist, cannot be opened, or is not a regular file (a directory, say).
int openInput(const char* name, InFile& in);

// Reads up to `n` bytes, fewer only at end of file. Returns the count, or -1
// on a read error.
long readFull(InFile& in, byte* buf, long n);

// Creates a new temporary file beside `name`. Returns 1 when it cannot.
int createOutput(const char* name, OutFile& out);

// Writes all `n` bytes. Returns 1 on a write error.
int writeAll(OutFile& out, const byte* buf, std::size_t n);

// Closes the temporary and renames it to the final name. Returns 1 when
// either fails; the temporary is then gone and the final name untouched.
int commitOutput(OutFile& out);

// Looks up which file `name` is. Returns 1 when there is no such file.
int fileIdentity(const char* name, FileId& id);

// True when both identities name the same file.
bool sameFile(const FileId& a, const FileId& b);

// Length of the directory part of `path`: up to and including the last '/',
// and with `windowsSeparators` also the last '\\' or ':'. 0 when it has none.
std::size_t dirPartLength(const std::string& path, bool windowsSeparators);

// One name a directory search found, with the attributes that decide whether
// a wildcard may match it.
struct DirEntry {
  std::string name;  // UTF-8, without the directory part
  bool hidden = false;
  bool system = false;
  bool directory = false;
};

#ifdef _WIN32
// Lists the directory named by the directory part `dir` ("" for the current
// one, else ending in '\\', '/' or ':'), in the order the system returns the
// names. Returns 1 when it cannot be searched (and 0, with no entries, for
// an empty one).
int listDirectory(const std::string& dir, std::vector<DirEntry>& entries);

// The UTF-8 form of a UTF-16 string. Returns "" when it cannot be converted.
std::string narrow(const wchar_t* utf16);
#endif

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif
