// The bench's bare peer program, the baseline of the plugin process. Without arguments it is a
// bare gRPC server that announces its port the way the plugin does and serves the plugin
// protocol with every method unimplemented but VerifyInteraction, which makes one bare
// verification against the relay named in its config, on a connection that it keeps open: the
// start-up baseline, and the baseline of a verification behind a host's call. With
//     work <verification relay> <echo relay> <n>
// it then does n bare verifications against the first relay, joins the second as an echo
// participant and writes "ready": the resident-memory baseline after the same work, and (with
// n = 0) the echo participant in a process of its own.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "BareParticipants.h"
#include "BenchPacts.h"
#include "plugin.grpc.pb.h"

using namespace vexa::Tidewell::bench;

namespace {

class BareVerifier final : public io::pact::plugin::PactPlugin::Service {
  grpc::Status VerifyInteraction(grpc::ServerContext*,
                                 const io::pact::plugin::VerifyInteractionRequest* request,
                                 io::pact::plugin::VerifyInteractionResponse* response) override {
    const auto& config = request->config().fields();
    const std::string target = config.at("host").string_value() + ":" +
                               std::to_string(static_cast<int>(config.at("port").number_value()));
    KeepConnectionTo(target);
    response->mutable_result()->set_success(BareVerification(target, FirstRequest(), kResponseTopic));
    return grpc::Status::OK;
  }

  // Keeps a channel to the relay open, as the plugin keeps its relay channels: the new channel
  // of each bare verification then shares its connection (gRPC's subchannel pool) instead of
  // opening one of its own.
  void KeepConnectionTo(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex);
    if (keptTarget != target) {
      kept = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
      kept->GetState(true);
      keptTarget = target;
    }
  }

  std::mutex mutex;
  std::string keptTarget;
  std::shared_ptr<grpc::Channel> kept;
};

}  // namespace

int main(int argc, char** argv) {
  BareVerifier service;
  grpc::ServerBuilder builder;
  int port = -1;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  std::cout << "{\"port\": " << port << ", \"serverKey\": \"\"}" << std::endl;
  if (!server) {
    return 1;
  }

  std::optional<Responder> echo;
  if (argc == 5 && std::string(argv[1]) == "work") {
    const int rounds = std::atoi(argv[4]);
    for (int round = 0; round < rounds; ++round) {
      if (!BareVerification(argv[2], FirstRequest(), kResponseTopic)) {
        std::cout << "bare verification failed" << std::endl;
        return 1;
      }
    }
    echo.emplace(argv[3], kResponseTopic, FirstResponsePayload());
    std::cout << "ready" << std::endl;
  }
  server->Wait();
  return 0;
}
