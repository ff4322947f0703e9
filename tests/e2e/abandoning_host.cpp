// A host that abandons its plugin: it starts the plugin executable in the current directory,
// waits for the plugin's start-up line (as a Pact host does before it uses the plugin), writes
// the plugin's process id on standard output and exits at once, without ending the plugin or
// any other clean-up.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ChildProcess.h"

int main() {
  vexa::Tidewell::e2e::ChildProcess plugin(TIDEWELL_PLUGIN_EXECUTABLE, std::filesystem::current_path());
  if (!plugin.ReadLine(std::chrono::seconds(10))) {
    return 1;
  }
  std::printf("%d\n", static_cast<int>(plugin.Pid()));
  std::fflush(stdout);
  // Leaves without running the plugin's destructor, which would end it.
  _exit(0);
}
