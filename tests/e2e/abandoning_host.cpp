// A host that abandons its plugin: it starts the plugin executable in the current directory,
// waits for the plugin's start-up line (as a Pact host does before it uses the plugin), writes
// the plugin's process id and then that line on standard output, and exits at once, without
// ending the plugin or any other clean-up. With the argument "--until-killed" it lives on
// instead until it is killed, so that its end can be timed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ChildProcess.h"

int main(int argc, char** argv) {
  const bool untilKilled = argc > 1 && std::string(argv[1]) == "--until-killed";
  // Without the parent-death signal: what is tested is that the plugin notices by itself that its
  // host is gone, and the signal would end the plugin before it could.
  using vexa::Tidewell::e2e::ChildProcess;
  ChildProcess plugin(TIDEWELL_PLUGIN_EXECUTABLE, std::filesystem::current_path(), {},
                      ChildProcess::ParentDeath::kLeavesChild);
  const auto line = plugin.ReadLine(std::chrono::seconds(10));
  if (!line) {
    return 1;
  }
  std::printf("%d\n%s\n", static_cast<int>(plugin.Pid()), line->c_str());
  std::fflush(stdout);
  while (untilKilled) {
    pause();
  }
  // Leaves without running the plugin's destructor, which would end it.
  _exit(0);
}
