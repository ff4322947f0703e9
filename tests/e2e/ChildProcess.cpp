#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vexa::Tidewell::e2e {

ChildProcess::ChildProcess(const std::string& executable, const std::filesystem::path& workingDirectory,
                           const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  // In the child: the pipe's write end becomes standard output (dup2 clears close-on-exec on
  // the copy); both original ends are closed by exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const int error = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + executable + ": " + std::strerror(error));
  }
  outputFd = fds[0];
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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
