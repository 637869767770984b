// The ending signals: any signal whose default action ends the program
// removes the output's temporary name first, and only while that name is
// still this output's file, so that no signal need be held back except
// around the moment a named temporary is made. The handler calls the
// system itself, not the `disk` table: a test's replacement there is no
// async-signal-safe function, and the handler must work while one is in
// place; prepareProcess does too, as it runs before any test sets one.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "disk/posix_internal.h"

namespace posix_detail {
namespace {

constexpr std::size_t kTempLeafSize = 64;

// The temporary name an output may have, for the signal handler, which
// removes it only while it names this file (tempDevice, tempNumber): so a
// handler that runs just before the name is given, or just after it is
// renamed away, removes nothing, and no signal need be held back around
// either. The rest is written while tempArmed is 0, so the handler never
// sees half of it.
volatile std::sig_atomic_t tempArmed = 0;
int tempDir = -1;
char tempLeaf[kTempLeafSize];
std::uint64_t tempDevice;
std::uint64_t tempNumber;

// The signals whose default action ends the process and that another
// process, a terminal or a limit sends: each removes the named temporary
// first. (SIGPIPE and SIGXFSZ are ignored instead; the real-time signals
// are added where they are set up.)
const int kEnding[] = {
    SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

template <class F>
void forEachEndingSignal(F f) {
  for (int sig : kEnding) f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

extern "C" void onEndingSignal(int sig) {
  struct stat st;
  if (tempArmed && ::fstatat(tempDir, tempLeaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(st.st_dev) == tempDevice &&
      static_cast<std::uint64_t>(st.st_ino) == tempNumber)
    ::unlinkat(tempDir, tempLeaf, 0);
  // Ends the program by the same signal, so that its parent (a shell loop)
  // sees what happened.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() {
  // Made once: a batch blocks them at every commit.
  static const sigset_t set = [] {
    sigset_t all;
    sigemptyset(&all);
    forEachEndingSignal([&all](int sig) { sigaddset(&all, sig); });
    return all;
  }();
  sigprocmask(SIG_BLOCK, &set, &old);
}

EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }

void arm(int dirfd, const char* leaf, const FileId& id) {
  tempArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(tempLeaf, leaf, std::strlen(leaf) + 1);
  tempDir = dirfd;
  tempDevice = id.device;
  tempNumber = id.number;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tempArmed = 1;
}

void disarm() { tempArmed = 0; }

}  // namespace posix_detail

using namespace posix_detail;

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free number is taken, which is this one.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  // A closed pipe on stderr, or a file-size limit, fails that one write.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  forEachEndingSignal([](int sig) {
    struct sigaction old;
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = onEndingSignal;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  });
}

#endif  // !_WIN32
