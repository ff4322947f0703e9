#include "service/HostWatch.h"

#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

// pidfd_open(2) through syscall(2): glibc's own wrapper is not declared for C++ in every
// version. A kernel without the call (before Linux 5.3) answers -1, and so does this function
// where the system or its headers have no such call: the check of the parent is then left alone.
int OpenPidFd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

HostWatch::HostWatch() : host(getppid()), hostFd(OpenPidFd(host)) {}

HostWatch::~HostWatch() {
  if (hostFd >= 0) {
    close(hostFd);
  }
}

void HostWatch::WaitUntilGone() const {
  // Without a pidfd, poll watches nothing and only waits for the next check. A signal that
  // cuts the wait short (EINTR) only brings the next check forward.
  pollfd exited{hostFd, POLLIN, 0};
  const nfds_t watched = hostFd >= 0 ? 1 : 0;
  while (!Gone()) {
    if (poll(&exited, watched, static_cast<int>(kCheckInterval.count())) > 0) {
      return;
    }
  }
}

// Once the host has exited, this process has been adopted by another one. (Should the host
// have exited before its pidfd was opened, the pidfd may name an unrelated process that
// reused its id; the comparison still tells.)
bool HostWatch::Gone() const { return getppid() != host; }
