#include "disk/disk.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <process.h>

#include "disk/long_path.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// Names travel through the program as UTF-8; the file system wants UTF-16,
// and the "\\?\" absolute form, which has no length limit and opens a name
// exactly as a listing returned it (trailing dots and spaces too).
std::wstring wide(const char* utf8) {
  std::string path = longPathForm(utf8);
  int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, w.data(), n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

long realRead(int fd, void* buf, std::size_t n) {
  return _read(fd, buf, static_cast<unsigned>(n));
}
long realWrite(int fd, const void* buf, std::size_t n) {
  return _write(fd, buf, static_cast<unsigned>(n));
}
int realClose(int fd) { return _close(fd); }
int realRename(const char* from, const char* to) {
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  errno = EACCES;
  return -1;
}
int openReadOnly(const char* name) {
  return _wopen(wide(name).c_str(), _O_RDONLY | _O_BINARY);
}
int openNewFile(const char* name) {
  return _wopen(wide(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                _S_IREAD | _S_IWRITE);
}
int removeFile(const char* name) { return _wremove(wide(name).c_str()); }
long processId() { return _getpid(); }

// Windows has no inode numbers in stat; the volume serial and file index of
// an open handle serve instead.
int identityOfHandle(HANDLE h, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return 1;
  id.device = info.dwVolumeSerialNumber;
  id.number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return 0;
}
int identityOfFd(int fd, FileId& id) {
  return identityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), id);
}
bool isRegularFd(int fd, std::uint64_t& size) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
#else
long realRead(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
long realWrite(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int realClose(int fd) { return ::close(fd); }
int realRename(const char* from, const char* to) { return ::rename(from, to); }
int openReadOnly(const char* name) { return ::open(name, O_RDONLY | O_CLOEXEC); }
// 0666 so that the umask decides, as for any newly created file.
int openNewFile(const char* name) {
  return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
int removeFile(const char* name) { return ::unlink(name); }
long processId() { return static_cast<long>(::getpid()); }
int identityOfFd(int fd, FileId& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 1;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.number = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}
bool isRegularFd(int fd, std::uint64_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
#endif

}  // namespace

Disk disk = {realRead, realWrite, realClose, realRename};

InFile::~InFile() {
  if (fd >= 0) disk.close(fd);
}

OutFile::~OutFile() {
  if (fd >= 0) disk.close(fd);
  if (!tempName.empty()) removeFile(tempName.c_str());
}

int openInput(const char* name, InFile& in) {
  in.fd = openReadOnly(name);
  if (in.fd < 0) return 1;
  if (!isRegularFd(in.fd, in.size)) return 1;
  if (identityOfFd(in.fd, in.id) != 0) return 1;
  return 0;
}

long readFull(InFile& in, byte* buf, long n) {
  long got = 0;
  while (got < n) {
    long r = disk.read(in.fd, buf + got, static_cast<std::size_t>(n - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

int createOutput(const char* name, OutFile& out) {
  out.finalName = name;
  std::string dir = out.finalName.substr(0, dirPartLength(out.finalName, kWindowsPaths));
  // A short hidden name in the same folder, so the rename stays on one file
  // system and cannot clash with a picture's own name.
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    static unsigned serial = 0;
    char leaf[64];
    std::snprintf(leaf, sizeof leaf, ".quilter-%ld-%u.tmp", processId(), serial++);
    std::string temp = dir + leaf;
    int fd = openNewFile(temp.c_str());
    if (fd >= 0) {
      out.fd = fd;
      out.tempName = temp;
      return 0;
    }
    if (errno != EEXIST) return 1;
  }
  return 1;
}

int writeAll(OutFile& out, const byte* buf, std::size_t n) {
  while (n > 0) {
    long w = disk.write(out.fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (w == 0) return 1;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int commitOutput(OutFile& out) {
  int fd = out.fd;
  out.fd = -1;
  if (disk.close(fd) != 0) return 1;
  if (disk.rename(out.tempName.c_str(), out.finalName.c_str()) != 0) return 1;
  out.tempName.clear();
  return 0;
}

int fileIdentity(const char* name, FileId& id) {
#ifdef _WIN32
  // No access rights asked for: only the identity is wanted.
  HANDLE h = CreateFileW(wide(name).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  int rc = identityOfHandle(h, id);
  CloseHandle(h);
  return rc;
#else
  struct stat st;
  if (::stat(name, &st) != 0) return 1;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.number = static_cast<std::uint64_t>(st.st_ino);
  return 0;
#endif
}

#ifdef _WIN32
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
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(wide((dir + "*").c_str()).c_str(), FindExInfoBasic, &found,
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
#endif

bool sameFile(const FileId& a, const FileId& b) {
  return a.device == b.device && a.number == b.number;
}

std::size_t dirPartLength(const std::string& path, bool windowsSeparators) {
  std::size_t cut = path.find_last_of(windowsSeparators ? "/\\:" : "/");
  return cut == std::string::npos ? 0 : cut + 1;
}
