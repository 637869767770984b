// The program's whole contact with the file system. Every system call it
// makes on files goes through the `disk` table, so that tests can make any
// of them fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

// What makes two names the same file (device and file number).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
};

#ifdef _WIN32
// Primitive calls, each -1 with errno set on failure, as the C runtime's.
struct Disk {
  long (*read)(int fd, void* buf, std::size_t n);
  long (*write)(int fd, const void* buf, std::size_t n);
  int (*close)(int fd);
};
#else
// Primitive calls, each like its POSIX namesake: -1 with errno set on failure.
struct Disk {
  int (*open)(const char* name, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* name, int flags, mode_t mode);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dirfd, const char* name, struct stat* st, int flags);
  long (*readlink)(const char* name, char* buf, std::size_t n);
  int (*faccessat)(int dirfd, const char* name, int mode, int flags);
  long (*read)(int fd, void* buf, std::size_t n);
  long (*write)(int fd, const void* buf, std::size_t n);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*linkat)(int fromdir, const char* from, int todir, const char* to, int flags);
  int (*renameat)(int fromdir, const char* from, int todir, const char* to);
  int (*unlinkat)(int dirfd, const char* name, int flags);
  int (*close)(int fd);
};
#endif
extern Disk disk;

// Puts the real calls back into `disk` when it goes out of scope, for a test
// that has replaced some of them. Never fails.
struct DiskOverride {
  Disk saved = disk;
  DiskOverride() = default;
  DiskOverride(const DiskOverride&) = delete;
  DiskOverride& operator=(const DiskOverride&) = delete;
  ~DiskOverride() { disk = saved; }
};

// An open input file; closed when it goes out of scope.
struct InFile {
  int fd = -1;
  InFile() = default;
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  ~InFile();
};

// An output file being written in its final folder, without a name where
// the system allows it, else under a hidden temporary name. Unless
// commitOutput succeeded it is gone when this goes out of scope, and the
// final name is never touched.
struct OutFile {
  int fd = -1;
  std::string leaf;        // its final name in its folder
  std::string tempLeaf;    // its temporary name there, "" while it has none
#ifdef _WIN32
  std::string dir;                  // the folder's name, as given
  bool marked = false;              // the system deletes it when it is closed
  unsigned long oldAttributes = 0;  // hidden and system, kept from the older file
#else
  int dirfd = -1;                   // the folder the file ends up in
  bool replaces = false;            // an older file of the final name exists
  mode_t oldMode = 0;               // that file's permissions, owner and group
  uid_t oldOwner = 0;
  gid_t oldGroup = 0;
#endif
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();
};

// Makes sure standard input, output and error are open (on /dev/null where
// they were closed), so that no file opened later takes their numbers; then
// sets up what interruptions and closed pipes must do: a signal that ends
// the program (Ctrl-C, kill, a closed terminal) removes the output being
// written first, and a closed pipe or a file-size limit makes a write fail
// instead of ending the program. Call once, first. Never fails.
void prepareProcess();

// Opens the regular file `name` for reading, without waiting on a FIFO or a
// device. Returns 1 when it does not exist, cannot be opened, or is not a
// regular file (a folder, a FIFO).
int openInput(const char* name, InFile& in);

// Reads up to `n` bytes, fewer only at end of file. Returns the count, or -1
// on a read error.
long readFull(InFile& in, std::uint8_t* buf, long n);

// Creates the file that will become `name` once committed, in the folder
// `name` ends up in (through any symbolic links it is). Returns 1 when it
// cannot, or when an existing file of that name may not be written.
int createOutput(const char* name, OutFile& out);

// Writes all `n` bytes. Returns 1 on a write error.
int writeAll(OutFile& out, const std::uint8_t* buf, std::size_t n);

// Gives the output its final name, replacing any older file there, whose
// permissions and owner it takes on. Returns 1 when that fails; the output
// is then gone and the final name untouched.
int commitOutput(OutFile& out);

// Looks up which file `name` is, through links. Returns 1 when there is no
// such file.
int fileIdentity(const char* name, FileId& id);

// True when both identities name the same file.
bool sameFile(const FileId& a, const FileId& b);

// A FileId's hash: ids sameFile finds equal hash alike, and no two files of
// one device, nor one file number on two devices, share a hash where size_t
// has 64 bits.
struct FileIdHash {
  std::size_t operator()(const FileId& id) const;
};

// sameFile, as the unordered containers ask for it.
struct FileIdEqual {
  bool operator()(const FileId& a, const FileId& b) const { return sameFile(a, b); }
};

// A set of files by identity, each looked up in constant time.
using FileIdSet = std::unordered_set<FileId, FileIdHash, FileIdEqual>;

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
