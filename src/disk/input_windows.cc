// Inputs and identities on Windows: only a regular file on a disk is
// read, and a file is known by its volume and file number, from a handle
// to it, never by its name.
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "disk/windows_internal.h"

namespace windows_detail {

// Windows has no inode numbers in stat; the volume serial and file number of
// an open handle serve instead. The 128-bit number where the file system
// gives one (Windows 8 and later): the 64-bit index is not unique on ReFS.
// Elsewhere the 64-bit index. Which of the two a file gets depends on its
// file system alone, so two handles of one file get the same identity.
int identityOfHandle(HANDLE h, FileId& id) {
  FILE_ID_INFO full;
  if (GetFileInformationByHandleEx(h, FileIdInfo, &full, sizeof full)) {
    static_assert(sizeof full.FileId.Identifier == 16);
    std::memcpy(&id.number, full.FileId.Identifier, 8);
    std::memcpy(&id.numberHigh, full.FileId.Identifier + 8, 8);
    id.device = full.VolumeSerialNumber;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return 1;
  id.device = info.dwVolumeSerialNumber;
  id.number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.numberHigh = 0;
  return 0;
}

}  // namespace windows_detail

using namespace windows_detail;

int openInput(const char* name, InFile& in) {
  const std::wstring path = wide(name);
  if (path.empty()) return 1;
  in.fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
  if (in.fd < 0) return 1;
  struct _stat64 st;
  if (_fstat64(in.fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return 1;
  in.size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

int inputIdentity(const InFile& in, FileId& id) {
  if (in.fd < 0) return 1;
  return identityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(in.fd)), id);
}

int fileIdentity(const char* name, FileId& id) {
  const std::wstring path = wide(name);
  if (path.empty()) return 1;
  // No access rights asked for: only the identity is wanted.
  HANDLE h = CreateFileW(path.c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  int rc = identityOfHandle(h, id);
  CloseHandle(h);
  return rc;
}

#endif  // _WIN32
