#pragma once
// A plain relay participant for tests: joins a relay on its own channel, sends relay messages
// and collects what the relay delivers to it, with bounded, event-driven waits. Independent of
// the plugin's own participants (synchronous gRPC API, one reader thread). Use it from one test
// thread at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tidewell_relay.grpc.pb.h"

namespace vexa::Tidewell::test {

using vexa::Tidewell::gRPC::Message;

class RelayClient {
 public:
  // Opens a Run call to the relay at `address` ("host:port").
  explicit RelayClient(const std::string& address);
  // Cancels the call if it is still open and waits for the reader thread.
  ~RelayClient();

  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Writes one message; false when the call is broken.
  bool Send(const Message& message);
  bool Send(const std::string& topic, const std::string& envelopeJson, const std::string& payloadJson);

  // Half-closes the sending side.
  void HalfClose();

  // At least `count` messages received.
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds limit);
  std::vector<Message> Messages() const;

  // The relay ended the call within `limit`; then FinalStatus holds its status.
  bool WaitForEnd(std::chrono::milliseconds limit);
  grpc::Status FinalStatus();

 private:
  void ReadAll();
  void FinishOnce();

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<gRPC::Relay::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> stream;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Message> received;
  bool readsEnded = false;

  bool finished = false;  // test thread only
  grpc::Status status;

  std::thread reader;
};

}  // namespace vexa::Tidewell::test
