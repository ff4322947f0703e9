// The plugin process. A Pact host starts it without arguments, reads the one line it writes to
// standard output to learn the port of its gRPC server, calls the Pact plugin protocol on that
// port, and ends the process when it is done with it. Should the host exit without ending it,
// the plugin stops its server and exits by itself.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "pact/PactFFIImpl.h"
#include "service/HostWatch.h"
#include "service/PluginServiceImpl.h"

namespace {

// How long calls in progress may go on once the host is gone; the server then cancels them.
constexpr std::chrono::milliseconds kShutdownGrace{500};
// How long the way out may take at most once the host is gone. A handler that the server
// cannot cut short (a verification waits up to 5 s for the relay) is not waited for beyond
// it: nobody is left to take its answer.
constexpr std::chrono::milliseconds kExitLimit{1500};

// Ends the process with status 0 once `limit` has passed, unless it has exited by then.
void ExitAtTheLatestAfter(std::chrono::milliseconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main() {
  // First, while the process that started this one surely lives.
  const HostWatch host;

  // Read by the Pact engine: it then sends no usage data.
  setenv("PACT_DO_NOT_TRACK", "true", 1);

  std::shared_ptr<vexa::pact::AbstractPactFFI> adapter = std::make_shared<vexa::pact::PactFFIImpl>();
  PluginServiceImpl service(adapter);

  grpc::ServerBuilder builder;
  int port = -1;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();

  std::cout << "{\"port\": " << port << ", \"serverKey\": \"\"}" << std::endl;

  if (!server) {
    // Nothing to serve: the host has been told the port -1 and will give up on the plugin.
    return 1;
  }
  // Serves until the host is gone: a host that is done with the plugin normally ends this
  // process itself.
  host.WaitUntilGone();
  ExitAtTheLatestAfter(kExitLimit);
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  return 0;
}
