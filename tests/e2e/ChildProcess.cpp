#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vexa::Tidewell::e2e {

namespace {

// In the child: reports errno to the parent through `fd` and exits.
[[noreturn]] void FailInChild(int fd) {
  const int error = errno;
  [[maybe_unused]] const ssize_t written = write(fd, &error, sizeof error);
  _exit(127);
}

// What the child reported through FailInChild; 0 when exec closed the pipe unwritten.
int ReadStartError(int fd) {
  int error = 0;
  ssize_t count;
  while ((count = read(fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return count == sizeof error ? error : 0;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& executable, const std::filesystem::path& workingDirectory,
                           const std::vector<std::string>& arguments, ParentDeath parentDeath) {
  // `output` becomes the child's standard output; `failure` carries the errno of a child that
  // could not start, and closes unwritten at a successful exec.
  int output[2];
  int failure[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  if (pipe2(failure, O_CLOEXEC) != 0) {
    const int error = errno;
    close(output[0]);
    close(output[1]);
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(error));
  }
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid = fork();
  if (pid == 0) {
    // The child, until exec: async-signal-safe calls only, as other threads of the parent may
    // have held locks at the fork.
    if (parentDeath == ParentDeath::kKillsChild) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        FailInChild(failure[1]);
      }
      // The parent ended before the signal was set, so none will come: end as it would have.
      if (getppid() != parent) {
        _exit(127);
      }
    }
    // dup2 clears close-on-exec on the copy; the pipes' own ends are closed by exec.
    if (dup2(output[1], STDOUT_FILENO) < 0 || chdir(workingDirectory.c_str()) != 0) {
      FailInChild(failure[1]);
    }
    execve(executable.c_str(), argv.data(), environ);
    FailInChild(failure[1]);
  }
  const int forkError = errno;
  close(output[1]);
  close(failure[1]);
  const int startError = pid < 0 ? forkError : ReadStartError(failure[0]);
  close(failure[0]);
  if (startError != 0) {
    if (pid > 0) {
      Reap(pid);
    }
    pid = -1;
    close(output[0]);
    throw std::runtime_error("cannot start " + executable + ": " + std::strerror(startError));
  }
  outputFd = output[0];
}

ChildProcess::~ChildProcess() {
  KillAndCollectOutput();
  if (outputFd >= 0) {
    close(outputFd);
  }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto end = pending.find('\n');
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    if (!ReadSome(deadline)) {
      return std::nullopt;
    }
  }
}

std::string ChildProcess::KillAndCollectOutput() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    Reap(pid);
    pid = -1;
    // The process is gone, so the pipe holds all it ever wrote and then ends: reading to the
    // end cannot block for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ReadSome(deadline)) {
    }
  }
  std::string rest;
  rest.swap(pending);
  return rest;
}

bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (outputFd < 0) {
    return false;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd poller{outputFd, POLLIN, 0};
  const int ready = poll(&poller, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
  if (ready < 0 && errno == EINTR) {
    return std::chrono::steady_clock::now() < deadline;
  }
  if (ready <= 0) {
    return false;  // timeout or error
  }
  char buffer[4096];
  const ssize_t count = read(outputFd, buffer, sizeof buffer);
  if (count <= 0) {
    return false;  // end of output
  }
  pending.append(buffer, static_cast<std::size_t>(count));
  return true;
}

}  // namespace vexa::Tidewell::e2e
