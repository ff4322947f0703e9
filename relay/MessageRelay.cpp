#include "relay/MessageRelay.h"

#include <algorithm>
#include <exception>

#include <boost/exception/diagnostic_information.hpp>

#include "logging/BoundedText.h"
#include "relay/GrpcHandOff.h"

namespace vexa::Tidewell::gRPC {

using logging::LogEntry;
using logging::LogStream;

namespace {
// The topic `incoming` holds while a read is under way (see StartReading).
constexpr char kNothingRead[] = "\xff<nothing read>";
// The most of a topic that the short line of a message not logged in full shows.
constexpr std::size_t kSummaryTopicBytes = 256;
}  // namespace

void RelayReleaser::operator()(MessageRelay* relay) const { relay->Release(); }

MessageRelay::MessageRelay(LogStream log)
    // A stream without a buffer fails every write silently: entries are dropped.
    : log(log ? std::move(log) : std::make_shared<std::ostream>(nullptr)) {}

MessageRelay::~MessageRelay() = default;

LogEntry MessageRelay::Log() {
  LogEntry entry(*log);
  entry << "[Relay] ";
  return entry;
}

void MessageRelay::LogLine(const std::string& text) { Log() << text << std::endl; }

void MessageRelay::Start(Relay::Stub& stub) {
  LogLine("Starting relay client ");
  {
    std::lock_guard<std::mutex> lock(doneMutex);
    started = true;
  }
  HandOffToGrpc(this);
  stub.async()->Run(&context, this);
  StartReading();
  // Holds the call open for writes and the half-close that owner threads may start; dropped
  // by EndWriting once no more of them will be started.
  AddHold();
  StartCall();
}

void MessageRelay::Write(std::string topic, std::string envelopeJson, std::string payloadJson) {
  LogLine("Write " + topic);
  Message message;
  message.set_topic(std::move(topic));
  message.set_envelopejson(std::move(envelopeJson));
  message.set_payloadjson(std::move(payloadJson));
  Enqueue(message);
}

void MessageRelay::Enqueue(const Message& message) {
  std::lock_guard<std::mutex> lock(writeMutex);
  if ((writesDoneRequested && writeQueue.empty()) || writingEnded) {
    return;
  }
  const bool busy = !writeQueue.empty();
  LogLine(busy ? "writing 1" : "writing 0");
  writeQueue.push_back(message);
  if (!busy) {
    LogLine("Sending message " + message.topic());
    StartWriteOfFront();
  }
}

void MessageRelay::WriteEnd() {
  LogLine("WriteEnd");
  std::lock_guard<std::mutex> lock(writeMutex);
  if (writesDoneRequested || writingEnded) {
    return;
  }
  writesDoneRequested = true;
  if (writeQueue.empty()) {
    StartHalfClose();
  }
}

bool MessageRelay::WaitDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(doneMutex);
  return WaitDone(lock, limit);
}

bool MessageRelay::WaitDone(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit) {
  return doneCv.wait_for(held, limit, [this] { return done; });
}

grpc::Status MessageRelay::FinalStatus() {
  std::lock_guard<std::mutex> lock(doneMutex);
  return status;
}

// Needs writeMutex.
void MessageRelay::StartWriteOfFront() {
  HandOffToGrpc(this);
  StartWrite(&writeQueue.front());
}

// Needs writeMutex. The half-close is the last thing this participant sends.
void MessageRelay::StartHalfClose() {
  LogLine("StartWritesDone");
  HandOffToGrpc(this);
  StartWritesDone();
  EndWriting();
}

// Needs writeMutex. gRPC never runs OnDone inside RemoveHold (it schedules it), so dropping
// the hold under the lock is safe.
void MessageRelay::EndWriting() {
  if (writingEnded) {
    return;
  }
  writingEnded = true;
  HandOffToGrpc(this);
  RemoveHold();
}

void MessageRelay::OnReadInitialMetadataDone(bool /*ok*/) {}

void MessageRelay::OnWritesDoneDone(bool /*ok*/) {}

void MessageRelay::OnReadDone(bool ok) {
  const GrpcReaction reaction(this);
  if (!ok) {
    LogLine("Read failed or finished.");
    // No message can arrive any more: the relay has ended the call or the call is broken.
    {
      std::lock_guard<std::mutex> lock(writeMutex);
      EndWriting();
    }
    if (ReadBroughtAMessage()) {
      // A message arrived but did not decode. The call itself is still open and would stay
      // so (gRPC delivers no status while messages are left unread): end it here, so that
      // the owner sees the participant done. In every other case the call is ending already
      // and its final status is the relay's; a cancel could still replace that status.
      LogLine("Ending the call: a message could not be decoded.");
      undecodableMessage = true;
      HandOffToGrpc(this);
      context.TryCancel();
    }
    return;
  }
  try {
    OnMessage();
  } catch (const std::exception& error) {
    Log() << "OnMessage threw exception: " << error.what() << '\n'
          << boost::current_exception_diagnostic_information(true) << std::endl;
  } catch (...) {
    Log() << "OnMessage threw\n";
  }
  StartReading();
}

// Marks `incoming` before each read. gRPC leaves the message untouched when a read brings no
// message (the stream ended or broke), and decoding a message first clears it (Protobuf's
// Parse methods replace the contents), so a failed read finds the mark gone only when a
// message arrived and did not decode. The mark is not UTF-8, so no message that decodes
// carries it.
void MessageRelay::StartReading() {
  incoming.Clear();
  incoming.set_topic(kNothingRead);
  HandOffToGrpc(this);
  StartRead(&incoming);
}

bool MessageRelay::ReadBroughtAMessage() const { return incoming.topic() != kNothingRead; }

std::optional<std::string> MessageRelay::ReceivedText(bool actsOn) {
  if (actsOn) {
    return incoming.DebugString();
  }
  if (receivedLogLeft == 0) {
    return std::nullopt;
  }
  std::string text = incoming.DebugString();
  // The text and the heading that names the topic again, each as much as an entry keeps.
  const std::size_t logged = std::min(text.size(), logging::kMaxLogEntryBytes) +
                             std::min(incoming.topic().size(), logging::kMaxLogEntryBytes);
  receivedLogLeft -= std::min(logged, receivedLogLeft);
  return text;
}

std::string MessageRelay::ReceivedSummary() const {
  return logging::CutText(incoming.topic(), kSummaryTopicBytes) + ": " +
         std::to_string(incoming.ByteSizeLong()) + " bytes, left out of the log";
}

void MessageRelay::OnWriteDone(bool ok) {
  const GrpcReaction reaction(this);
  std::lock_guard<std::mutex> lock(writeMutex);
  if (!ok) {
    // The failed message stays queued; nothing more is sent on this call.
    LogLine("Write failed.");
    EndWriting();
    return;
  }
  LogLine("Write completed.");
  if (!writeQueue.empty()) {
    writeQueue.pop_front();
  }
  if (writingEnded) {
    return;
  }
  if (!writeQueue.empty()) {
    StartWriteOfFront();
  } else if (writesDoneRequested) {
    StartHalfClose();
  }
}

void MessageRelay::OnDone(const grpc::Status& finalStatus) {
  TakeOverFromGrpc(this);
  LogLine("OnDone");
  std::unique_lock<std::mutex> lock(doneMutex);
  status = finalStatus;
  done = true;
  doneCv.notify_all();
  const bool release = releaseOnDone;
  lock.unlock();
  // From here on an owner may free the participant: no member is touched any more.
  if (release) {
    delete this;
  }
}

void MessageRelay::Release() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(doneMutex);
    // A call that has ended needs no cancel, and cancelling it would still cost a pass
    // through gRPC's call stack on the releasing thread.
    running = started && !done;
  }
  if (running) {
    HandOffToGrpc(this);
    // Ends a call that the relay keeps open. The context keeps its own reference to the call,
    // so this is safe after the end too. No participant lock is held: gRPC may run reactions
    // (OnReadDone, OnWriteDone, OnDone) on this thread.
    context.TryCancel();
    std::unique_lock<std::mutex> lock(doneMutex);
    if (!WaitDone(lock, releaseWait)) {
      releaseOnDone = true;  // OnDone frees the participant
      return;
    }
  }
  delete this;
}

}  // namespace vexa::Tidewell::gRPC
