/*
 * Starts bench programs, each in its own temporary directory, and reads the port each announces on
 * standard output. HostedPlugin wraps a Program with a stub on that port and turns any failed call
 * into an exception; ResidentKilobytes and StartupMilliseconds measure processes from outside.
 */
#include "Processes.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace vexa::Tidewell::bench {

namespace {

constexpr std::chrono::seconds kLineWait{10};
constexpr std::chrono::seconds kCallDeadline{20};

int PortOf(const std::string& line) {
  std::smatch port;
  // Accepts only a whole line of this exact form, such as the one the bare peer prints; with port
  // 50051 it gives 50051, and any other line gives -1.
  if (!std::regex_match(line, port, std::regex(R"(\{"port": ([0-9]+), "serverKey": ""\})"))) {
    return -1;
  }
  return std::stoi(port[1].str());
}

// Throws unless the call succeeded.
void Check(const grpc::Status& status, const char* call) {
  if (!status.ok()) {
    throw std::runtime_error(std::string(call) + " failed: " + status.error_message());
  }
}

std::unique_ptr<grpc::ClientContext> CallContext() {
  auto context = std::make_unique<grpc::ClientContext>();
  // Each call gets a fresh context with a 20-second deadline; the temporary lives to the end of
  // the full expression, past the synchronous call.
  context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  return context;
}

}  // namespace

long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // For a line like "VmRSS:   10240 kB", stol skips the blanks after the six-character prefix
      // and stops at " kB", giving 10240.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

double StartupMilliseconds(const std::string& executable) {
  const e2e::TempDir workDir;
  const auto start = std::chrono::steady_clock::now();
  e2e::ChildProcess process(executable, workDir.Path());
  const auto line = process.ReadLine(kLineWait);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  // The time includes spawning the process; no line within ten seconds, or a line without a port,
  // gives -1.
  return line && PortOf(*line) > 0 ? took.count() : -1;
}

Program::Program(const std::string& executable, const std::vector<std::string>& arguments)
    : process(std::make_unique<e2e::ChildProcess>(executable, workDir.Path(), arguments)) {
  port = PortOf(ReadLine());
  if (port <= 0) {
    throw std::runtime_error(executable + " announced no port");
  }
}

std::string Program::ReadLine() { return process->ReadLine(kLineWait).value_or(""); }

HostedPlugin::HostedPlugin(const std::string& executable)
    : program(executable),
      stub(io::pact::plugin::PactPlugin::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(program.Port()), grpc::InsecureChannelCredentials()))) {}

io::pact::plugin::VerificationPreparationResponse HostedPlugin::Prepare(
    const io::pact::plugin::VerificationPreparationRequest& request) {
  io::pact::plugin::VerificationPreparationResponse response;
  Check(stub->PrepareInteractionForVerification(CallContext().get(), request, &response),
        "PrepareInteractionForVerification");
  return response;
}

io::pact::plugin::VerifyInteractionResponse HostedPlugin::Verify(
    const io::pact::plugin::VerifyInteractionRequest& request) {
  io::pact::plugin::VerifyInteractionResponse response;
  Check(stub->VerifyInteraction(CallContext().get(), request, &response), "VerifyInteraction");
  return response;
}

io::pact::plugin::StartMockServerResponse HostedPlugin::StartMockServer(
    const io::pact::plugin::StartMockServerRequest& request) {
  io::pact::plugin::StartMockServerResponse response;
  Check(stub->StartMockServer(CallContext().get(), request, &response), "StartMockServer");
  return response;
}

std::uintmax_t HostedPlugin::LogBytes() const {
  std::error_code missing;
  const auto size = std::filesystem::file_size(program.WorkingDirectory() / "pluginservice.txt", missing);
  // A log file that does not exist yet counts as 0 bytes instead of throwing.
  return missing ? 0 : size;
}

}  // namespace vexa::Tidewell::bench
