// The program's whole contact with the file system. On POSIX systems every
// system call it makes on files goes through the `disk` table, so that tests
// can make any of them fail, with these exceptions, each because no test
// needs it to fail or a test's replacement must not run there:
//   - the ending-signal handler's fstatat, unlinkat, signal and raise, which
//     must be async-signal-safe and work while a test's call is in place;
//   - prepareProcess's fcntl and open of /dev/null on the standard
//     descriptors, and its signal set-up, run once before any test;
//   - calls on the process's own state, not on files: geteuid, umask,
//     sigprocmask around a temporary's creation, and getrandom,
//     clock_gettime and getpid for the temporary names' key (whose
//     /dev/urandom, a file, is read through the table).
// On Windows only the reads, writes and closes of
// open files do (_read, _write, _close); the rest call the system directly:
// opening and creating (_wopen, CreateFileW), looking up (GetFullPathNameW,
// GetFileType, GetFileInformationByHandle(Ex), GetFinalPathNameByHandleW,
// _fstat64), listing (FindFirstFile(Ex)W, FindNextFileW), the deletion mark,
// the attributes and the rename (SetFileInformationByHandle) and deleting
// (DeleteFileW). Tests reach their failures through files the system itself
// refuses: missing, read-only, held open by another program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

// What makes two names the same file (device and file number), and, where
// the system keeps it, when the file was made: a number a removed file
// freed may be given to a new file at once, whose birth time is then
// another.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  // The high half of a 128-bit file number (Windows: ReFS, where the low
  // half alone is not unique); 0 where numbers have 64 bits.
  std::uint64_t numberHigh = 0;
  std::uint64_t birth = 0;  // nanoseconds plus 1; 0 where unknown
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
  // fstatat that also tells what only Linux's statx does, where the file
  // system keeps it: `birth`, the file's birth time in nanoseconds plus 1
  // (0 where unknown), and `attributes`, the STATX_ATTR_* bits it reports
  // (0 elsewhere). Either may be null.
  int (*fstatatx)(int dirfd, const char* name, int flags, struct stat* st, std::uint64_t* birth,
                  std::uint64_t* attributes);
  long (*readlinkat)(int dirfd, const char* name, char* buf, std::size_t n);
  // The type of file system `fd` is on (statfs's f_type); Linux only,
  // elsewhere 0.
  long (*fsType)(int fd);
  int (*faccessat)(int dirfd, const char* name, int mode, int flags);
  long (*read)(int fd, void* buf, std::size_t n);
  long (*write)(int fd, const void* buf, std::size_t n);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  // Extended attributes (Linux); elsewhere each fails with ENOTSUP.
  long (*fgetxattr)(int fd, const char* name, void* buf, std::size_t n);
  int (*fsetxattr)(int fd, const char* name, const void* buf, std::size_t n, int flags);
  long (*flistxattr)(int fd, char* names, std::size_t n);
  // The same by name, through links: used only with /proc's name of a
  // descriptor, which leads to that very file without opening it (a file or
  // folder open only to be found, O_PATH), and with "." for the working
  // folder.
  long (*getxattr)(const char* name, const char* key, void* buf, std::size_t n);
  long (*listxattr)(const char* name, char* names, std::size_t n);
  int (*fremovexattr)(int fd, const char* name);
  int (*linkat)(int fromdir, const char* from, int todir, const char* to, int flags);
  int (*renameat)(int fromdir, const char* from, int todir, const char* to);
  // renameat, but failing with EEXIST where `to` exists (Linux's
  // RENAME_NOREPLACE); EINVAL where the system or file system cannot.
  int (*renameNoReplace)(int fromdir, const char* from, int todir, const char* to);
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

// An open input file; closed when it goes out of scope. While it lives it
// is listed in `openInputs`, so that no output replaces it.
struct InFile {
  int fd = -1;
  InFile* older = nullptr;  // the input opened before this one, still open
  // Its length when openInput looked at it; a file that grows or shrinks
  // later is read as it is then.
  std::uint64_t size = 0;
#ifndef _WIN32
  // What openInput found fd to be, so that later checks need not ask again:
  // an open file stays the same file.
  FileId id;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
#endif
  InFile();
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  ~InFile();
};

// The newest input file alive, the head of the list of all of them.
extern InFile* openInputs;

// Where an output ends up: its folder and its final name there.
struct Place {
#ifdef _WIN32
  std::string dir;   // in "\\?\" form, past any links, ending in '\\'
#else
  int dirfd = -1;    // the folder, open only to be found in (or AT_FDCWD)
#endif
  std::string leaf;  // the final name in that folder
};

// The file an output replaces, as it was when judged: what its replacement
// keeps of it, and (POSIX) which file it is, so that commit replaces that
// one and no other.
struct OldFile {
#ifdef _WIN32
  unsigned long attributes = 0;  // hidden and system
#else
  mode_t mode = 0;  // permissions, owner and group
  uid_t owner = 0;
  gid_t group = 0;
  FileId id;
  bool hasAcl = false;  // its access ACL, as the system stores it
  std::string acl;
  // Its user.* extended attributes, name and value.
  std::vector<std::pair<std::string, std::string>> attributes;
#endif
};

// An output file being written in its final folder, without a name where
// the system allows it, else under a hidden temporary name. Unless
// commitOutput succeeded it is gone when this goes out of scope, and the
// final name is never touched.
//
// Its states, and what holds in each (POSIX):
//   empty        before createOutput: fd -1, place.dirfd -1, tempLeaf "".
//   new unnamed  (O_TMPFILE) fd is the file, which has no name at all;
//                tempLeaf "", replaces false; its access was given at
//                creation. Closing fd is all it takes for it to be gone;
//                a signal finds nothing to remove.
//   new named    fd is the file, under tempLeaf, readable by its owner
//                alone; the ending-signal handler knows that name and
//                removes it while it is still this file. replaces false;
//                newMode and newAcl are what it is given at commit.
//   replacing    replaces true and `old` holds the file judged; otherwise
//                as one of the two above (newMode, newAcl unused).
//   committed    fd -1, tempLeaf "", `written` the file now at the final
//                name, which is all that is left of the output.
// An unnamed output takes a tempLeaf only at commit, just before the
// rename: a replacement always, a new one only where its name was taken
// meanwhile. A createOutput or commitOutput that fails leaves whatever it
// had reached, with place.dirfd open once the place was found; a new
// output already linked to its final name whose close then fails is
// unlinked from it at once. The destructor cleans up each as it stands:
// it closes fd, removes tempLeaf (and the handler's note of it), and
// closes place.dirfd.
//
// On Windows every output is named from the start, under tempLeaf, and
// `marked` for deletion: the system removes it with its last handle,
// however the program ends. The mark comes off only for the rename at
// commit (and goes back on where that fails); where it could not be set,
// the destructor removes the name.
struct OutFile {
  int fd = -1;
  Place place;             // where it ends up
  std::string tempLeaf;    // its temporary name there, "" while it has none
  FileId written;          // which file it is, once committed
  OldFile old;             // the file it replaces, where it replaces one
#ifdef _WIN32
  bool marked = false;              // the system deletes it when it is closed
#else
  mode_t newMode = 0;               // a new output's permissions,
  std::string newAcl;               // and its access ACL where it has one
  bool replaces = false;            // an older file of the final name exists
#endif
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();
};

// Makes sure standard input, output and error are open (on /dev/null where
// they were closed), so that no file opened later takes their numbers; then
// sets up what interruptions and closed pipes must do: any signal whose
// default action ends the program (Ctrl-C, kill, a closed terminal, a CPU
// limit, QUIT, USR1, ALRM...) removes the output being written first, and a
// closed pipe or a file-size limit makes a write fail instead of ending the
// program. Call once, first. Never fails.
void prepareProcess();

// Opens the regular file `name` for reading; on POSIX systems it is looked
// at first, so that a FIFO or a device is never opened, and on Windows a
// name whose resolved form is not a place on a disk (a device such as COM1
// or NUL, a pipe) is refused without being opened. Returns 1 when it does
// not exist, cannot be opened, is not a regular file (a folder, a FIFO), is
// on one of the kernel's own file systems (/proc, /sys and their like, whose
// files' sizes say nothing and whose reads may wait), or is no longer the
// file looked at.
int openInput(const char* name, InFile& in);

// Reads up to `n` bytes, fewer only at end of file. Returns the count, or -1
// on a read error.
long readFull(InFile& in, std::uint8_t* buf, long n);

// Creates the file that will become `name` once committed, in the folder
// `name` ends up in (through any symbolic links it is), as the output of
// the open `picture`. On POSIX systems a new output gives nobody more than
// an ordinary new file made in that folder would (the folder's default ACL,
// or the umask) nor more than the picture gives them, by its mode or its
// access ACL; its owner may always read and rewrite it. Returns
// replacesInput when the file it would replace is one of the `openInputs`,
// and refused when it cannot be
// created, or its picture's ACL cannot be read, or when what is there may
// not be replaced: not a regular file, a link or a file another user left
// in a sticky folder its group or everyone may write, or a file an
// ordinary open could not write; on Windows also a name that is no place on
// a disk (never opened, as for openInput), or one that reaches an existing
// file only by that file's short 8.3 name, which makes it another file.
enum class CreateResult { ok, refused, replacesInput };
CreateResult createOutput(const char* name, const InFile& picture, OutFile& out);

// Writes all `n` bytes. Returns 1 on a write error.
int writeAll(OutFile& out, const std::uint8_t* buf, std::size_t n);

// Gives the output its final name, replacing any older file there, whose
// owner, group, permissions (set-id and sticky bits aside), access ACL and
// user.* extended attributes it takes on where it can, and sets
// out.written (on Windows asked again once renamed, since FAT may number a
// renamed file anew). Returns 1 when that fails, or when the new file would
// give anyone access the old one did not give, or less of the access the
// old ACL gave; the output is then gone and the final name untouched.
int commitOutput(OutFile& out);

// Looks up which file `name` is, through links. Returns 1 when there is no
// such file (on Windows also when the name is no place on a disk, which is
// never opened).
int fileIdentity(const char* name, FileId& id);

// Which file the open input `in` is. Returns 1 when the system cannot say.
int inputIdentity(const InFile& in, FileId& id);

// True when both identities name the same file: the same device and number,
// and the same birth time where both know one.
bool sameFile(const FileId& a, const FileId& b);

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

// Marks `name` as a directory part followed by a name a directory search
// returned, or as the output name made from one: the last component is then
// that file of that folder, exactly as listed, whatever the system would
// make of it typed (a device, or a name shorn of trailing dots and spaces).
// Never fails.
void noteListedName(const std::string& name);

// The UTF-8 form of a UTF-16 string. Returns "" when it cannot be converted.
std::string narrow(const wchar_t* utf16);
#endif
