#pragma once
// Runs a program as a child process the way a Pact host runs the plugin:
// in a working directory of its own, with its standard output piped to the parent.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexa::Tidewell::e2e {

// A running child process whose standard output is a pipe read by the parent. Its standard
// error is the parent's. The destructor kills the process (SIGKILL) and reaps it, so no test
// leaves a plugin process behind, whatever way it ends.
//
// No destructor runs when the parent is killed (as CTest kills a test that times out), so by
// default the child also gets SIGKILL when its parent ends (Linux's parent-death signal). The
// kernel sends that signal when the thread that created the child ends, even while the rest of
// the process lives on: create the object on a thread that lives as long as the child is needed
// (the main thread, not a std::async task or another short-lived thread), or pass
// ParentDeath::kLeavesChild.
class ChildProcess {
 public:
  enum class ParentDeath { kKillsChild, kLeavesChild };

  // Starts `executable` with `arguments` (none by default) in `workingDirectory`; throws
  // std::runtime_error when the process cannot be started.
  ChildProcess(const std::string& executable, const std::filesystem::path& workingDirectory,
               const std::vector<std::string>& arguments = {},
               ParentDeath parentDeath = ParentDeath::kKillsChild);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id; -1 once the process has been killed and reaped.
  pid_t Pid() const { return pid; }

  // The next line of standard output without its line break; empty when no whole line came
  // within `limit` or the output ended first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

  // Kills the process, reaps it and returns everything it wrote to standard output that was
  // not read yet. Later calls return "".
  std::string KillAndCollectOutput();

 private:
  // Reads what is available into `pending`; false at the end of the output or on timeout.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  pid_t pid = -1;
  int outputFd = -1;
  std::string pending;
};

}  // namespace vexa::Tidewell::e2e
