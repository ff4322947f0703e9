#pragma once
// A Tidewell relay on the loopback interface, for tests and examples (not part of the plugin).
// It serves vexa.Tidewell.gRPC.Relay on 127.0.0.1 with a port that the operating system
// chooses (or a given one). Every message that a participant writes on its Run stream is
// delivered to every other connected participant (never back to the sender); a participant that
// half-closes has its call ended with status OK, so its owner sees the stream done at once.
// Tests can change that behaviour, end calls themselves, hold back reading, and watch what the
// relay received.
// All waits are bounded and event-driven.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tidewell_relay.grpc.pb.h"

namespace vexa::Tidewell::test {

using vexa::Tidewell::gRPC::Message;

// One thing the relay received from a participant, in order of arrival.
struct RelayEvent {
  int participant = 0;     // the sender's number: 1, 2, ... in order of joining
  bool halfClose = false;  // the participant half-closed its sending side (no message)
  Message message;         // the message received (empty for a half-close)
};

class TestRelay {
 public:
  // Starts serving on `requestedPort`, or on a port that the operating system chooses when it
  // is 0; throws std::runtime_error when the port could not be bound.
  explicit TestRelay(int requestedPort = 0);
  // Stops the relay (see Stop).
  ~TestRelay();

  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  int Port() const { return port; }
  // "127.0.0.1:<port>"
  std::string Address() const;
  // A new insecure channel to the relay.
  std::shared_ptr<grpc::Channel> NewChannel() const;

  // Ends every open call with UNAVAILABLE and shuts the server down, cancelling whatever is
  // still running after a short deadline. Idempotent.
  void Stop();

  // true (the default): a participant's call is ended with OK once it half-closes.
  // false: such calls stay open until EndAll, Stop or the participant cancels ("a relay that
  // never answers").
  void SetEndOnHalfClose(bool end);

  // While paused the relay starts no reads, so a participant's writes back up (HTTP/2 flow
  // control) and stay in flight. Applies to calls already open and to new ones.
  void PauseReading();
  void ResumeReading();

  // Ends every open call with `status` (after a message the relay is writing to it).
  void EndAll(const grpc::Status& status);

  // Sends a message from the relay itself to every open call. The message is not checked, so
  // it may hold texts that a participant cannot decode (e.g. invalid UTF-8).
  void Publish(const Message& message);

  // At least `count` calls open at once (participants joined and not yet ended).
  bool WaitForParticipants(std::size_t count, std::chrono::milliseconds limit);
  // Every call has ended.
  bool WaitForNoParticipants(std::chrono::milliseconds limit);
  // At least `count` events received.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds limit);
  std::vector<RelayEvent> Events() const;

 private:
  class Connection;
  class Service;

  // Under mutex.
  void Joined(Connection* connection);
  void Left(Connection* connection);
  void Received(Connection* from, const Message& message);
  void HalfClosed(Connection* from);

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<int, Connection*> open;
  std::vector<RelayEvent> events;
  int nextParticipant = 1;
  bool endOnHalfClose = true;
  bool paused = false;
  bool stopping = false;

  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

}  // namespace vexa::Tidewell::test
