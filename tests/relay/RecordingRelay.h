#pragma once
// A relay participant for tests: records every message it reads, throws on request, and
// reports its destruction through a Probe that outlives it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/Log.h"
#include "relay/GrpcHandOff.h"
#include "relay/MessageRelay.h"

namespace vexa::Tidewell::test {

constexpr std::chrono::milliseconds kWait{5000};

// What a test observes of a participant, shared with it.
class Probe {
 public:
  void Record(const gRPC::Message& message) {
    Notify([&] { messages.push_back(message); });
  }
  void Destroyed() {
    Notify([&] { destroyed = true; });
  }

  bool WaitForMessages(std::size_t count) {
    return Wait([&] { return messages.size() >= count; });
  }
  bool WaitForDestroyed() {
    return Wait([&] { return destroyed; });
  }
  bool IsDestroyed() {
    std::lock_guard<std::mutex> lock(mutex);
    return destroyed;
  }
  std::vector<gRPC::Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }

  // While the gate is closed the participant's OnDone waits (at most kWait) before it runs.
  void CloseGate() {
    Notify([&] { gateOpen = false; });
  }
  void OpenGate() {
    Notify([&] { gateOpen = true; });
  }
  void PassGate() {
    Wait([&] { return gateOpen; });
  }

 private:
  template <class Change>
  void Notify(Change change) {
    std::lock_guard<std::mutex> lock(mutex);
    change();
    changed.notify_all();
  }
  template <class Predicate>
  bool Wait(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, predicate);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<gRPC::Message> messages;
  bool destroyed = false;
  bool gateOpen = true;
};

// Reads of messages on these topics make OnMessage throw.
inline const std::string kThrowStandard = "throw-standard";
inline const std::string kThrowOther = "throw-other";

// Tells the probe once a participant is destroyed completely: as the first base of
// RecordingRelay it is destroyed after the MessageRelay part (its context included).
struct DestructionSignal {
  std::shared_ptr<Probe> probe;
  ~DestructionSignal() { probe->Destroyed(); }
};

class RecordingRelay : private DestructionSignal, public gRPC::MessageRelay {
 public:
  RecordingRelay(logging::LogStream log, std::shared_ptr<Probe> probe)
      : DestructionSignal{std::move(probe)}, MessageRelay(std::move(log)) {}

  void ShortenReleaseWait() { releaseWait = std::chrono::milliseconds(200); }

  // Cancels the call from this side, as a broken connection would end it.
  void CancelCall() {
    gRPC::HandOffToGrpc(Base());
    context.TryCancel();
  }

 protected:
  ~RecordingRelay() override = default;

  const gRPC::MessageRelay* Base() const { return this; }

  void OnMessage() override {
    probe->Record(incoming);
    if (incoming.topic() == kThrowStandard) {
      throw std::runtime_error("boom");
    }
    if (incoming.topic() == kThrowOther) {
      throw 42;
    }
  }

  void OnDone(const grpc::Status& finalStatus) override {
    gRPC::TakeOverFromGrpc(Base());
    probe->PassGate();
    MessageRelay::OnDone(finalStatus);  // may free this participant: nothing may follow
  }
};

// The participant's log: an in-memory stream, read under the log lock.
class LogCapture {
 public:
  logging::LogStream Stream() const { return stream; }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(logging::LogLock());
    return stream->str();
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream text(Text());
    for (std::string line; std::getline(text, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::shared_ptr<std::ostringstream> stream = std::make_shared<std::ostringstream>();
};

}  // namespace vexa::Tidewell::test
