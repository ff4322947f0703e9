#pragma once
// MessageRelay: the common base of the plugin's relay participants. One participant holds one
// bidirectional `Run` stream to a Tidewell relay (gRPC callback API). It reads relay messages
// without pause and hands each to the subclass's OnMessage, writes relay messages one at a
// time from a queue, half-closes its sending side on request, keeps the call's final status
// and lets an owner wait for the end. Every step is logged with the prefix "[Relay] ".
//
// Received messages are logged by the subclasses. Those that a participant acts on are always
// logged in full; the others (traffic on other topics of a shared relay) only while the
// participant's budget for them lasts (kReceivedLogBudget over its life), and after that as one
// short line each, with their topic and size.
//
// A participant ends its own call when a message arrives that does not decode: it cancels the
// call (final status CANCELLED), since gRPC would otherwise hold the call open, unread, until
// it is released. When the relay ends the call, the relay's status is the final one.
//
// Lifetime and release rule
// -------------------------
// gRPC calls into a participant from Start until OnDone, so a participant is destroyed only
// after its OnDone. Owners therefore never delete a participant themselves: they create it
// with MakeRelay and hold it through a RelayPtr, whose deleter (RelayReleaser) never frees a
// running participant. Releasing a RelayPtr
//   1. cancels the call unless it has ended already (ClientContext::TryCancel, with no
//      participant lock held, since gRPC may run reactions on the cancelling thread);
//      cancelling is local, so gRPC reports the end promptly;
//   2. frees the participant on the releasing thread once its OnDone has run (at once when
//      the call had already ended or was never started), waiting at most releaseWait;
//   3. if OnDone still has not run by then (an OnMessage that does not return, or a release
//      from inside one of the participant's own reactions), marks the participant so that
//      OnDone frees it as its very last act, and returns.
// Freeing on the releasing thread matters: the participant's ClientContext may hold the last
// reference to its channel, and gRPC must not destroy a channel's callback machinery from one
// of its own callback threads. Releasing never waits for the relay to end the call.
// Release with no lock held that a reaction of this participant may need (doneMutex,
// writeMutex, the log lock, a subclass's own lock). Participants are neither copied nor moved.
//
// Locks, always taken in this order: doneMutex, then writeMutex, then the log lock (LogLock).
// OnMessage is never called with a participant lock held.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "logging/Log.h"
#include "tidewell_relay.grpc.pb.h"

namespace vexa::Tidewell::gRPC {

class MessageRelay;

// Deleter of RelayPtr: releases a participant under the rule above.
struct RelayReleaser {
  void operator()(MessageRelay* relay) const;
};

template <class T>
using RelayPtr = std::unique_ptr<T, RelayReleaser>;

// Creates a participant owned by a RelayPtr. The owner then calls Start once the participant
// is fully set up.
template <class T, class... Args>
RelayPtr<T> MakeRelay(Args&&... args) {
  return RelayPtr<T>(new T(std::forward<Args>(args)...));
}

class MessageRelay : public grpc::ClientBidiReactor<Message, Message> {
 public:
  // How long releasing waits by default for OnDone after cancelling the call (see above).
  static constexpr std::chrono::milliseconds kReleaseWait{5000};
  // What a participant logs in full of the received messages that it does not act on.
  static constexpr std::size_t kReceivedLogBudget = std::size_t{4} << 20;

  // Keeps the shared log; starts no call. A null log drops every entry.
  explicit MessageRelay(logging::LogStream log);

  MessageRelay(const MessageRelay&) = delete;
  MessageRelay& operator=(const MessageRelay&) = delete;

  // Opens the participant's Run stream on the stub's channel and starts reading. Called once,
  // by the owner, after the participant (subclass included) is fully built and before any
  // Write. The participant keeps no pointer to the stub.
  void Start(Relay::Stub& stub);

  // Logs "Write <topic>" and queues a relay message made of the three texts.
  void Write(std::string topic, std::string envelopeJson, std::string payloadJson);

  // Queues a copy of the message and starts writing it when nothing else is being written.
  // Dropped once the half-close has started or the stream has ended.
  void Enqueue(const Message& message);

  // Requests the half-close of the sending side, started after the last queued message.
  // Once only; nothing is started on a stream that has ended. May be called from OnMessage,
  // from any owner thread, and while holding doneMutex.
  void WriteEnd();

  // Begins an entry "[Relay] " and returns it; the caller writes the rest of the entry and
  // std::endl on it. The entry is written when it ends (logging/Log.h).
  logging::LogEntry Log();

  // Waits at most `limit` for the end of the stream; true when it has ended. Must not be
  // called while holding doneMutex.
  bool WaitDone(std::chrono::milliseconds limit);

  // Waits at most `limit` with doneMutex already held by `held` (for owners that go on to act
  // under the same lock, e.g. call WriteEnd after a timeout); true when the stream has ended.
  bool WaitDone(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit);

  // The call's final status once the stream has ended; OK before.
  grpc::Status FinalStatus();

  // Whether the participant ended its call because a message did not decode. Read it once the
  // stream has ended.
  bool EndedOnUndecodableMessage() const { return undecodableMessage; }

  // Completion state, set by OnDone. `done` and `status` are read only under doneMutex;
  // doneCv is signalled (doneMutex held) when `done` is set.
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  grpc::Status status;

 protected:
  // Only the release rule destroys a participant (see above).
  ~MessageRelay() override;

  // Called on a gRPC callback thread for every relay message read, which is in `incoming`
  // until it returns. Calls never overlap. Exceptions are logged and reading goes on.
  virtual void OnMessage() = 0;

  // gRPC reactions.
  void OnDone(const grpc::Status& finalStatus) override;
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;

  grpc::ClientContext context;

  std::mutex writeMutex;
  // Messages not yet written completely; the front one is in flight while writing.
  std::deque<Message> writeQueue;
  bool writesDoneRequested = false;

  Message incoming;

  // Logs the message in `incoming` as it arrived: in full, through `logInFull(debugText)`, when
  // the participant acts on it, and for another while the budget for such messages lasts
  // (charged with what logging it takes); once that is spent, as the one entry
  // "<heading><topic>: <n> bytes, left out of the log", with the topic cut to a line's length.
  // Called from OnMessage only.
  template <class LogInFull>
  void LogReceived(bool actsOn, std::string_view heading, LogInFull logInFull) {
    if (std::optional<std::string> text = ReceivedText(actsOn)) {
      logInFull(*text);
    } else {
      Log() << heading << ReceivedSummary() << std::endl;
    }
  }

  // How long releasing waits for OnDone after cancelling the call (see above).
  std::chrono::milliseconds releaseWait = kReleaseWait;

 private:
  friend struct RelayReleaser;

  // Cancels the call and frees the participant here or from OnDone (the release rule).
  void Release();

  // Marks the point after which the participant starts no more writes or half-close and
  // drops the hold that kept the call alive for them. Needs writeMutex; runs once.
  void EndWriting();

  // Starts the next read into `incoming`; ReadBroughtAMessage then tells, after a failed
  // read, whether a message arrived that did not decode.
  void StartReading();
  bool ReadBroughtAMessage() const;

  // The debug text of the message in `incoming` when LogReceived logs it in full, and what
  // stands for it otherwise.
  std::optional<std::string> ReceivedText(bool actsOn);
  std::string ReceivedSummary() const;

  void StartWriteOfFront();
  void StartHalfClose();
  void LogLine(const std::string& text);

  // Guarded by writeMutex: set once no write or half-close may be started any more (the
  // half-close started, a write failed, or reading ended).
  bool writingEnded = false;

  // Set on the read path before the call is cancelled for a message that did not decode.
  bool undecodableMessage = false;

  // What is left of kReceivedLogBudget; touched by ReceivedText only.
  std::size_t receivedLogLeft = kReceivedLogBudget;

  // Guarded by doneMutex.
  bool started = false;
  bool releaseOnDone = false;

  logging::LogStream log;
};

}  // namespace vexa::Tidewell::gRPC
