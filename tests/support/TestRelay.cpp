#include "support/TestRelay.h"

#include <deque>
#include <optional>
#include <stdexcept>

#include "relay/GrpcHandOff.h"

namespace vexa::Tidewell::test {

using gRPC::GrpcReaction;
using gRPC::HandOffToGrpc;
using gRPC::TakeOverFromGrpc;

// The relay's side of one participant's Run call. Lock order: the relay's mutex, then the
// connection's own. gRPC never runs a reaction inside the call that starts an operation, so
// operations are started with the locks held. The connection deletes itself in OnDone.
class TestRelay::Connection : public grpc::ServerBidiReactor<Message, Message> {
 public:
  Connection(TestRelay& relay, grpc::CallbackServerContext* context) : relay(relay), context(context) {
    std::lock_guard<std::mutex> relayLock(relay.mutex);
    id = relay.nextParticipant++;
    relay.Joined(this);
    std::lock_guard<std::mutex> lock(mutex);
    if (relay.stopping) {
      EndLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "relay stopped"));
    } else if (!relay.paused) {
      StartReadLocked();
    }
    HandOffToGrpc(this);
  }

  int Id() const { return id; }

  // Needs the relay's mutex.
  void Deliver(const Message& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ending || broken) {
      return;
    }
    outgoing.push_back(message);
    if (!writing) {
      writing = true;
      HandOffToGrpc(this);
      StartWrite(&outgoing.front());
    }
  }

  // Needs the relay's mutex.
  void End(const grpc::Status& status) {
    std::lock_guard<std::mutex> lock(mutex);
    EndLocked(status);
  }

  // Needs the relay's mutex.
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reading && !ending) {
      StartReadLocked();
    }
  }

 private:
  void StartReadLocked() {
    reading = true;
    HandOffToGrpc(this);
    StartRead(&incoming);
  }

  // Ends the call once: at once, or after the message being written.
  void EndLocked(const grpc::Status& status) {
    if (ending) {
      return;
    }
    ending = true;
    if (writing) {
      pendingFinish = status;
    } else {
      HandOffToGrpc(this);
      Finish(status);
    }
  }

  void OnReadDone(bool ok) override {
    const GrpcReaction reaction(this);
    std::lock_guard<std::mutex> relayLock(relay.mutex);
    bool endedHere;
    {
      std::lock_guard<std::mutex> lock(mutex);
      reading = false;
      endedHere = ending;
    }
    if (!ok) {
      // A read also fails when the call was cancelled or the relay ended it first.
      if (!endedHere && !context->IsCancelled()) {
        relay.HalfClosed(this);
      }
      return;
    }
    relay.Received(this, incoming);
    std::lock_guard<std::mutex> lock(mutex);
    if (!relay.paused && !ending) {
      StartReadLocked();
    }
  }

  void OnWriteDone(bool ok) override {
    const GrpcReaction reaction(this);
    std::lock_guard<std::mutex> lock(mutex);
    outgoing.pop_front();
    writing = false;
    if (!ok) {
      broken = true;
      outgoing.clear();
    }
    if (pendingFinish) {
      HandOffToGrpc(this);
      Finish(*pendingFinish);
      pendingFinish.reset();
      return;
    }
    if (!broken && !ending && !outgoing.empty()) {
      writing = true;
      HandOffToGrpc(this);
      StartWrite(&outgoing.front());
    }
  }

  // Every call must be finished, cancelled ones too.
  void OnCancel() override {
    const GrpcReaction reaction(this);
    std::lock_guard<std::mutex> lock(mutex);
    EndLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    TakeOverFromGrpc(this);
    {
      std::lock_guard<std::mutex> relayLock(relay.mutex);
      relay.Left(this);
    }
    // The server's shutdown waits for this reaction.
    HandOffToGrpc(&relay);
    delete this;
  }

  TestRelay& relay;
  grpc::CallbackServerContext* const context;
  int id = 0;

  std::mutex mutex;
  std::deque<Message> outgoing;  // front is being written while `writing`
  bool writing = false;
  bool reading = false;
  bool ending = false;  // Finish called or waiting for the write in flight
  bool broken = false;  // a write failed: the participant is gone
  std::optional<grpc::Status> pendingFinish;
  Message incoming;
};

class TestRelay::Service : public gRPC::Relay::CallbackService {
 public:
  explicit Service(TestRelay& relay) : relay(relay) {}

  grpc::ServerBidiReactor<Message, Message>* Run(grpc::CallbackServerContext* context) override {
    TakeOverFromGrpc(this);
    return new Connection(relay, context);
  }

 private:
  TestRelay& relay;
};

TestRelay::TestRelay(int requestedPort) : service(std::make_unique<Service>(*this)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(requestedPort), grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(service.get());
  // Fixed HTTP/2 windows (no bandwidth probing): while the relay starts no reads, a large
  // message stays in flight on the sender's side instead of being buffered here.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  HandOffToGrpc(service.get());
  server = builder.BuildAndStart();
  if (!server || port <= 0) {
    throw std::runtime_error("test relay: could not listen on 127.0.0.1");
  }
}

TestRelay::~TestRelay() { Stop(); }

std::string TestRelay::Address() const { return "127.0.0.1:" + std::to_string(port); }

std::shared_ptr<grpc::Channel> TestRelay::NewChannel() const {
  return grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
}

void TestRelay::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!server) {
      return;
    }
    stopping = true;
    for (auto& [id, connection] : open) {
      connection->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "relay stopped"));
    }
  }
  // Calls that the relay ended finish at once; anything left is cancelled at the deadline.
  // Shutdown returns once every call is done.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  TakeOverFromGrpc(this);
  server.reset();
}

void TestRelay::SetEndOnHalfClose(bool end) {
  std::lock_guard<std::mutex> lock(mutex);
  endOnHalfClose = end;
}

void TestRelay::PauseReading() {
  std::lock_guard<std::mutex> lock(mutex);
  paused = true;
}

void TestRelay::ResumeReading() {
  std::lock_guard<std::mutex> lock(mutex);
  paused = false;
  for (auto& [id, connection] : open) {
    connection->Resume();
  }
}

void TestRelay::EndAll(const grpc::Status& status) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [id, connection] : open) {
    connection->End(status);
  }
}

void TestRelay::Publish(const Message& message) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [id, connection] : open) {
    connection->Deliver(message);
  }
}

bool TestRelay::WaitForParticipants(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, limit, [&] { return open.size() >= count; });
}

bool TestRelay::WaitForNoParticipants(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, limit, [&] { return open.empty(); });
}

bool TestRelay::WaitForEvents(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, limit, [&] { return events.size() >= count; });
}

std::vector<RelayEvent> TestRelay::Events() const {
  std::lock_guard<std::mutex> lock(mutex);
  return events;
}

void TestRelay::Joined(Connection* connection) {
  open.emplace(connection->Id(), connection);
  changed.notify_all();
}

void TestRelay::Left(Connection* connection) {
  open.erase(connection->Id());
  changed.notify_all();
}

void TestRelay::Received(Connection* from, const Message& message) {
  events.push_back(RelayEvent{from->Id(), false, message});
  for (auto& [id, connection] : open) {
    if (connection != from) {
      connection->Deliver(message);
    }
  }
  changed.notify_all();
}

void TestRelay::HalfClosed(Connection* from) {
  events.push_back(RelayEvent{from->Id(), true, Message()});
  if (endOnHalfClose) {
    from->End(grpc::Status::OK);
  }
  changed.notify_all();
}

}  // namespace vexa::Tidewell::test
