// Inputs on POSIX systems: only a regular file is ever opened, looked at
// first without opening it, so that a FIFO's or a device's open never runs,
// and never one on the kernel's own file systems; the file opened is the
// one looked at.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>

#include "disk/posix_internal.h"

namespace {

using namespace posix_detail;

// The kernel's own file systems, whose files say nothing by their sizes and
// whose reads may wait for events (/proc/kmsg) or act on the system: no
// picture or palette is ever one of theirs. (statfs's types, from
// linux/magic.h.)
constexpr long kPseudoFs[] = {
    kProcFs,
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0x62656570,  // configfs
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0x19800202,  // mqueue
    0x67596969,  // rpc_pipefs
    0x6e667364,  // nfsd
    0x07655821,  // resctrl
    0xabba1974,  // xenfs
};

// True when the open file `fd` is on one of the kernel's own file systems,
// or the system cannot say which it is on.
bool onPseudoFs(int fd) {
  const long type = disk.fsType(fd);
  if (type == -1) return true;
  for (long pseudo : kPseudoFs)
    if (type == pseudo) return true;
  return false;
}

}  // namespace

using namespace posix_detail;

int openInput(const char* name, InFile& in) {
  // Looked at before it is opened: only a regular file is.
  Fd look(disk.open(name, kLook, 0));
  struct stat seen;
  if (look.fd < 0 || disk.fstat(look.fd, &seen) != 0 || !S_ISREG(seen.st_mode) ||
      onPseudoFs(look.fd))
    return 1;
#ifdef O_PATH
  // Opened through the descriptor looked at, so it is the same file; by
  // its name again only where there is no /proc, then compared.
  in.fd = disk.open(ProcName(look.fd).name, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  bool byName = in.fd < 0 && errno == ENOENT;
#else
  bool byName = true;
#endif
  // By name, non-blocking: the name may lead to a FIFO by now.
  if (byName) in.fd = disk.open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (in.fd < 0) return 1;
  struct stat st;
  if (disk.fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !sameFile(identity(st), identity(seen)))
    return 1;
  in.id = identity(st);
  in.mode = st.st_mode;
  in.owner = st.st_uid;
  in.group = st.st_gid;
  in.size = static_cast<std::uint64_t>(st.st_size);
  if (!byName) return 0;
  int flags = disk.fcntl(in.fd, F_GETFL, 0);
  if (flags == -1 || disk.fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return 1;
  return 0;
}

int inputIdentity(const InFile& in, FileId& id) {
  id = in.id;
  return in.fd >= 0 ? 0 : 1;
}

int fileIdentity(const char* name, FileId& id) {
  struct stat st;
  std::uint64_t birth;
  if (disk.fstatatx(AT_FDCWD, name, 0, &st, &birth, nullptr) != 0) return 1;
  id = identity(st);
  id.birth = birth;
  return 0;
}

#endif  // !_WIN32
