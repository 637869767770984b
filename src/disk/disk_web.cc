// The file layer in a browser (WebAssembly, in the page's worker).
//
// The page hands the worker Blobs under the names the user sees: the
// palette, the pictures, their folder paths. Those names are the whole file
// system of a run, and each file in it is one JavaScript object in the
// worker (web/worker.js, `files`): an input read ahead, as it opens, by the
// worker's readers and used a chunk at a time; an output gathered into
// Blobs as its blocks arrive, so that neither ever lies whole in
// WebAssembly memory. An output takes its name, and a new identity, only
// when it is committed, as a file renamed into place does; until then it is
// nobody's and its name is untouched. An open whose first bytes the browser
// refuses, or a read it refuses (a file deleted or changed since it was
// picked), fails the call as the system's would.
//
// The program waits (Asyncify) in three places. Where an input's bytes have
// not arrived yet, until the readers bring them: the open and the read ask
// again after each wait. Where an output has no buffer to fill, until the
// page hands one back: the write asks again. And before each picture, once,
// so that a Cancel sent from the page stops it between pictures: the batch
// asks which file a picture's output name is before anything else, and that
// question, asked first after a picture's report line, is where it waits.
#ifdef __EMSCRIPTEN__

#include <emscripten.h>

#include <cerrno>

#include "disk/disk.h"

namespace {

// Each returns -1 on failure, as a system call would; `files` is the
// worker's. The input calls answer kNotYet while their bytes are on the way,
// and a write while the page holds every output buffer.
constexpr long kNotYet = -2;
EM_JS(int, webOpen, (const char* name), { return Module.files.open(UTF8ToString(name)); });
// 0 once an open input's first bytes are in, -1 if they were refused.
EM_JS(int, webOpenState, (int fd), { return Module.files.openState(fd); });
EM_JS(long, webRead, (int fd, void* buf, std::size_t n),
      { return Module.files.read(fd, HEAPU8, buf, n); });
EM_JS(int, webCreate, (const char* name), { return Module.files.create(UTF8ToString(name)); });
EM_JS(long, webWrite, (int fd, const void* buf, std::size_t n),
      { return Module.files.write(fd, HEAPU8, buf, n); });
// Gives the output its name; returns its new identity.
EM_JS(double, webCommit, (int fd), { return Module.files.commit(fd); });
EM_JS(int, webClose, (int fd), { return Module.files.close(fd); });
// The identity of the file a name or an open file is, or -1.
EM_JS(double, webIdentity, (const char* name),
      { return Module.files.identity(UTF8ToString(name)); });
EM_JS(double, webOpenIdentity, (int fd), { return Module.files.openIdentity(fd); });
// An open input's length in bytes.
EM_JS(double, webOpenSize, (int fd), { return Module.files.openSize(fd); });
// Whether the run is at the start of a picture and should look at its
// events; and the wait itself, which ends the run there if it was cancelled.
EM_JS(int, webAtPicture, (), { return Module.files.atPicture(); });
EM_ASYNC_JS(void, webBetweenPictures, (), { await Module.files.betweenPictures(); });
// Until a reader posts more bytes or the page hands back an output buffer.
EM_ASYNC_JS(void, webWait, (), { await Module.files.wait(); });

// The answer to `ask`, asked again after each wait while it is kNotYet.
template <typename Ask>
long onceThere(Ask ask) {
  long r;
  while ((r = ask()) == kNotYet) webWait();
  return r;
}

// Both reached through `disk`, by indirect calls: web/web.cmake says why
// the link rewrites every function those may reach for the wait.
long webReadCall(int fd, void* buf, std::size_t n) {
  const long r = onceThere([&] { return webRead(fd, buf, n); });
  if (r < 0) errno = EIO;
  return r;
}
long webWriteCall(int fd, const void* buf, std::size_t n) {
  const long r = onceThere([&] { return webWrite(fd, buf, n); });
  if (r < 0) errno = EIO;
  return r;
}

FileId idOf(double number) {
  FileId id;
  id.device = 1;
  id.number = static_cast<std::uint64_t>(number);
  return id;
}

}  // namespace

// Only the calls on open files exist here; the rest belong to the POSIX
// layer and are never reached in a browser.
Disk disk = [] {
  Disk d{};
  d.read = webReadCall;
  d.write = webWriteCall;
  d.close = webClose;
  return d;
}();

OutFile::~OutFile() {
  // Not committed: the gathered blocks are dropped, and no name changes.
  if (fd >= 0) disk.close(fd);
}

// A worker has no signals, and nothing else to set up.
void prepareProcess() {}

int openInput(const char* name, InFile& in) {
  in.fd = webOpen(name);
  if (in.fd < 0) return 1;
  if (onceThere([&] { return webOpenState(in.fd); }) < 0) {
    webClose(in.fd);
    in.fd = -1;
    return 1;
  }
  in.id = idOf(webOpenIdentity(in.fd));
  in.size = static_cast<std::uint64_t>(webOpenSize(in.fd));
  return 0;
}

CreateResult createOutput(const char* name, const InFile&, OutFile& out) {
  const double now = webIdentity(name);
  if (now >= 0) {
    for (const InFile* open = openInputs; open != nullptr; open = open->older)
      if (sameFile(open->id, idOf(now))) return CreateResult::replacesInput;
  }
  out.fd = webCreate(name);
  if (out.fd < 0) return CreateResult::refused;
  out.place.leaf = name;
  return CreateResult::ok;
}

int commitOutput(OutFile& out) {
  const double id = webCommit(out.fd);
  if (id < 0) return 1;
  // Committed: the worker keeps the file, and closing is not discarding.
  out.fd = -1;
  out.written = idOf(id);
  return 0;
}

int fileIdentity(const char* name, FileId& id) {
  if (webAtPicture()) webBetweenPictures();
  const double number = webIdentity(name);
  if (number < 0) return 1;
  id = idOf(number);
  return 0;
}

int inputIdentity(const InFile& in, FileId& id) {
  id = in.id;
  return 0;
}

#endif
