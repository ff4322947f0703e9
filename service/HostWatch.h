#pragma once
// The plugin's host: the process that started it. A host ends the plugin when it is done with
// it; a host that exits without doing so (a crash, a kill, a runner that skips its clean-up)
// leaves the plugin orphaned, adopted by another process. HostWatch lets main wait for that.
//
// What is watched is this process's direct parent, the process that started it, and nothing
// further up. A host that starts the plugin through a process that stays between them (a shell
// or wrapper script that does not exec the plugin) is watched only through that process: the
// plugin notices the host's end once that process ends too.
//
// The host counts as gone once its process has exited (seen through a pidfd at once) or once
// this process's parent is no longer the host (checked at least once a second; this also
// covers systems without pidfd_open). A thread of the host ending is no sign: only the whole
// process counts.
#include <sys/types.h>

#include <chrono>

class HostWatch {
 public:
  // How often the parent is compared with the host at the latest.
  static constexpr std::chrono::milliseconds kCheckInterval{1000};

  // Records this process's parent as the host. Construct it first thing in main, while the
  // host surely lives: a host that has already exited cannot be told from the adoptive parent.
  HostWatch();
  ~HostWatch();

  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Returns once the host is gone; never while it lives.
  void WaitUntilGone() const;

 private:
  bool Gone() const;

  const pid_t host;
  // A pidfd of the host, readable once it has exited; -1 where the system offers none.
  const int hostFd;
};
