#pragma once
// The programs the benchmark starts: the real plugin executable, driven over gRPC as a Pact host
// drives it, and the bare peer program. Each runs in a temporary working directory of its own.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ChildProcess.h"
#include "TempDir.h"
#include "plugin.grpc.pb.h"

namespace vexa::Tidewell::bench {

// The resident memory of a process, in kB (VmRSS); -1 when it cannot be read.
long ResidentKilobytes(pid_t pid);

// Milliseconds from starting `executable` to the line on its standard output that announces
// its port; negative when no such line came.
double StartupMilliseconds(const std::string& executable);

// A started program that announced its port.
class Program {
 public:
  Program(const std::string& executable, const std::vector<std::string>& arguments = {});

  int Port() const { return port; }
  pid_t Pid() const { return process->Pid(); }
  const std::filesystem::path& WorkingDirectory() const { return workDir.Path(); }
  // The next line of its standard output; empty when none came in time.
  std::string ReadLine();

 private:
  e2e::TempDir workDir;
  std::unique_ptr<e2e::ChildProcess> process;
  int port = -1;
};

// The plugin process with a stub on its port, called as a host calls it. Each call throws
// std::runtime_error when gRPC fails.
class HostedPlugin {
 public:
  explicit HostedPlugin(const std::string& executable);

  io::pact::plugin::VerificationPreparationResponse Prepare(
      const io::pact::plugin::VerificationPreparationRequest& request);
  io::pact::plugin::VerifyInteractionResponse Verify(
      const io::pact::plugin::VerifyInteractionRequest& request);
  io::pact::plugin::StartMockServerResponse StartMockServer(
      const io::pact::plugin::StartMockServerRequest& request);

  // The size of its log, pluginservice.txt.
  std::uintmax_t LogBytes() const;
  pid_t Pid() const { return program.Pid(); }

 private:
  Program program;
  std::unique_ptr<io::pact::plugin::PactPlugin::Stub> stub;
};

}  // namespace vexa::Tidewell::bench
