#pragma once
// Bare relay participants for the benchmark, on gRPC's synchronous API: the plain work that the
// plugin's figures are compared with, and the relay peers that answer the plugin and the bare
// clients alike.
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "tidewell_relay.grpc.pb.h"

namespace vexa::Tidewell::bench {

using vexa::Tidewell::gRPC::Message;

// One bare verification as a plain gRPC client does it: a new channel, a wait until it is
// ready, a Run stream, the request, reads until a message on `awaitedTopic` arrives, the
// half-close and the end of the call. True when the answer came and the call ended OK.
bool BareVerification(const std::string& target, const Message& request, const std::string& awaitedTopic);

// Answers every message it receives with one message on `replyTopic` carrying `replyPayload`
// and the request's envelope: the provider of verifications, and the echo participant that a
// mock reply is compared with. One thread reads and answers.
class Responder {
 public:
  Responder(const std::string& address, std::string replyTopic, std::string replyPayload);
  // Cancels the call and waits for the thread.
  ~Responder();

  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  void Serve();

  const std::string replyTopic;
  const std::string replyPayload;
  std::unique_ptr<gRPC::Relay::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> stream;
  std::thread server;
};

// The consumer of mock replies: writes a request and reads the next message the relay delivers.
// Use from one thread.
class Requester {
 public:
  explicit Requester(const std::string& address);
  // Cancels the call.
  ~Requester();

  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // False when the call broke before a reply came.
  bool RoundTrip(const Message& request, Message& reply);

 private:
  std::unique_ptr<gRPC::Relay::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> stream;
};

}  // namespace vexa::Tidewell::bench
