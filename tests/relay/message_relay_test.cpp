// The relay participant base on a loopback relay: writing, half-closing, reading, the end of
// the call and the release rule.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingRelay.h"
#include "support/RelayClient.h"
#include "support/TestRelay.h"

namespace vexa::Tidewell::test {
namespace {

using gRPC::MakeRelay;
using gRPC::RelayPtr;
using ::testing::Test;

// Larger than the HTTP/2 flow-control windows: while the relay does not read, a write of it
// stays in flight.
const std::string kLargePayload = "\"" + std::string(2 * 1024 * 1024, 'x') + "\"";

// Counts the lines that equal `line` exactly.
std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Returns lines.size() when the line is absent from `from` on, which the ASSERT_LT in the WriteEnd
// test relies on.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
  auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line);
  return static_cast<std::size_t>(found - lines.begin());
}

std::vector<std::string> Topics(const std::vector<gRPC::Message>& messages) {
  std::vector<std::string> topics;
  for (const auto& message : messages) {
    topics.push_back(message.topic());
  }
  return topics;
}

class MessageRelayTest : public Test {
 protected:
  // Opens the gate first, so an OnDone held up by CloseGate can run; releasing the participant
  // must then lead to its destruction within kWait.
  void TearDown() override {
    if (participant) {
      probe->OpenGate();
      participant.reset();
      EXPECT_TRUE(probe->WaitForDestroyed()) << "participant not freed after its release";
    }
  }

  // Creates and starts the participant; waits until the relay has `participants` calls.
  RecordingRelay& StartParticipant(std::size_t participants = 1) {
    // The relay's count includes any RelayClient peer already connected, which is why tests with a
    // peer pass 2.
    participant = MakeRelay<RecordingRelay>(log.Stream(), probe);
    participant->Start(*stub);
    // Waiting until the relay sees the call keeps later writes and ends from racing the start of
    // the call.
    EXPECT_TRUE(relay.WaitForParticipants(participants, kWait));
    return *participant;
  }

  std::vector<std::string> RelayTopics() {
    std::vector<std::string> topics;
    for (const auto& event : relay.Events()) {
      topics.push_back(event.halfClose ? "<half-close>" : event.message.topic());
    }
    return topics;
  }

  // Members are destroyed in reverse order, so the participant goes first and the relay last,
  // after every call to it is gone.
  TestRelay relay;
  std::shared_ptr<grpc::Channel> channel = relay.NewChannel();
  std::unique_ptr<gRPC::Relay::Stub> stub = gRPC::Relay::NewStub(channel);
  LogCapture log;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  RelayPtr<RecordingRelay> participant;
};

TEST_F(MessageRelayTest, WritesQueuedMessagesInOrderOneAtATime) {
  // With the relay not reading, the large first payload stays in flight and the next writes queue
  // behind it.
  relay.PauseReading();
  RelayClient peer(relay.Address());
  auto& writer = StartParticipant(2);

  writer.Write("first", "{}", kLargePayload);
  writer.Write("second", "{}", "2");
  writer.Write("third", "{}", "3");

  // Only the first write is sent at once ("Sending message"); the later ones are only queued while
  // it is in flight, so one write is in flight at a time.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[Relay] Starting relay client ", "[Relay] Write first",
                                                   "[Relay] writing 0", "[Relay] Sending message first",
                                                   "[Relay] Write second", "[Relay] writing 1",
                                                   "[Relay] Write third", "[Relay] writing 1"}));

  relay.ResumeReading();
  ASSERT_TRUE(peer.WaitForMessages(3, kWait));
  EXPECT_EQ(Topics(peer.Messages()), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(peer.Messages()[1].envelopejson(), "{}");
  EXPECT_EQ(peer.Messages()[1].payloadjson(), "2");
  // The relay forwards to the other participant but not back to the sender.
  EXPECT_TRUE(probe->Messages().empty()) << "a participant's own messages come back to it";
}

TEST_F(MessageRelayTest, WriteEndHalfClosesAfterTheQueuedMessages) {
  relay.PauseReading();
  auto& writer = StartParticipant();
  writer.Write("first", "{}", kLargePayload);
  writer.Write("second", "{}", "2");

  // Messages are still queued, so WriteEnd only logs; the half-close is deferred until they are
  // written.
  writer.WriteEnd();
  auto lines = log.Lines();
  EXPECT_EQ(lines.back(), "[Relay] WriteEnd");
  EXPECT_EQ(Count(lines, "[Relay] StartWritesDone"), 0u);

  relay.ResumeReading();
  ASSERT_TRUE(writer.WaitDone(kWait));
  EXPECT_TRUE(writer.FinalStatus().ok());
  EXPECT_EQ(RelayTopics(), (std::vector<std::string>{"first", "second", "<half-close>"}));

  lines = log.Lines();
  const auto firstCompleted = IndexOf(lines, "[Relay] Write completed.");
  const auto secondCompleted = IndexOf(lines, "[Relay] Write completed.", firstCompleted + 1);
  ASSERT_LT(secondCompleted, lines.size());
  // The half-close starts right after the second write completes, and only once.
  EXPECT_EQ(IndexOf(lines, "[Relay] StartWritesDone"), secondCompleted + 1);
  EXPECT_EQ(Count(lines, "[Relay] StartWritesDone"), 1u);
}

TEST_F(MessageRelayTest, HalfCloseHappensOnceAndLaterMessagesAreDropped) {
  // The relay keeps the call open after the half-close, so the later Write happens on a live call.
  relay.SetEndOnHalfClose(false);
  auto& writer = StartParticipant();

  writer.WriteEnd();
  // The second WriteEnd only logs; StartWritesDone appears once in the log.
  writer.WriteEnd();
  ASSERT_TRUE(relay.WaitForEvents(1, kWait));
  // A message after the half-close is logged but never sent: the relay's events hold only the
  // half-close.
  writer.Write("late", "{}", "{}");
  relay.EndAll(grpc::Status::OK);
  ASSERT_TRUE(writer.WaitDone(kWait));

  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[Relay] Starting relay client ", "[Relay] WriteEnd",
                                      "[Relay] StartWritesDone", "[Relay] WriteEnd", "[Relay] Write late",
                                      "[Relay] Read failed or finished.", "[Relay] OnDone"}));
  EXPECT_EQ(RelayTopics(), (std::vector<std::string>{"<half-close>"}));
}

TEST_F(MessageRelayTest, FailedWriteEndsTheWriting) {
  relay.PauseReading();
  auto& writer = StartParticipant();
  writer.Write("first", "{}", kLargePayload);
  writer.Write("second", "{}", "2");

  // CancelCall hands the participant off to gRPC and cancels the context, so the write in flight
  // fails.
  writer.CancelCall();  // the write in flight fails
  ASSERT_TRUE(writer.WaitDone(kWait));
  // Once the call is done, WriteEnd and Write are only logged.
  writer.WriteEnd();
  writer.Write("third", "{}", "3");

  const auto lines = log.Lines();
  EXPECT_EQ(Count(lines, "[Relay] Write failed."), 1u);
  EXPECT_EQ(Count(lines, "[Relay] Write completed."), 0u);
  EXPECT_EQ(Count(lines, "[Relay] StartWritesDone"), 0u);
  EXPECT_EQ(lines.back(), "[Relay] Write third") << "a message was queued after the end";
  EXPECT_EQ(writer.FinalStatus().error_code(), grpc::StatusCode::CANCELLED);
  relay.ResumeReading();
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
  // The relay received nothing, because the only write started never completed.
  EXPECT_TRUE(relay.Events().empty());
}

// RecordingRelay throws a std::runtime_error for one topic and an int for the other; reading must
// go on to the third message.
TEST_F(MessageRelayTest, ReadingGoesOnAfterOnMessageThrows) {
  RelayClient peer(relay.Address());
  StartParticipant(2);

  peer.Send(kThrowStandard, "{}", "{}");
  peer.Send(kThrowOther, "{}", "{}");
  peer.Send("after", "{}", "{}");
  ASSERT_TRUE(probe->WaitForMessages(3));
  EXPECT_EQ(Topics(probe->Messages()), (std::vector<std::string>{kThrowStandard, kThrowOther, "after"}));

  const auto text = log.Text();
  // A std::exception is logged with its what() text; any other exception only as "OnMessage
  // threw".
  const auto standard = text.find("[Relay] OnMessage threw exception: boom\n");
  ASSERT_NE(standard, std::string::npos) << text;
  // Boost.Exception's diagnostic text follows on the next lines, naming the exception's type.
  const auto diagnostic = text.find("std::runtime_error", standard);
  EXPECT_NE(diagnostic, std::string::npos) << text;
  // The diagnostic comes before the generic line, so it belongs to the first exception.
  EXPECT_LT(diagnostic, text.find("[Relay] OnMessage threw\n"));
  EXPECT_NE(text.find("[Relay] OnMessage threw\n", standard), std::string::npos) << text;
}

TEST_F(MessageRelayTest, RelayEndingTheCallWakesTheOwnerWithItsStatus) {
  auto& reader = StartParticipant();
  bool woken = false;
  // The owner thread blocks in WaitDone until the relay ends the call.
  std::thread owner([&] { woken = reader.WaitDone(kWait); });

  // Code, message and details must all come through unchanged.
  const grpc::Status ended(grpc::StatusCode::PERMISSION_DENIED, "closed by relay", "details");
  relay.EndAll(ended);
  owner.join();

  ASSERT_TRUE(woken);
  const auto status = reader.FinalStatus();
  EXPECT_EQ(status.error_code(), ended.error_code());
  EXPECT_EQ(status.error_message(), ended.error_message());
  EXPECT_EQ(status.error_details(), ended.error_details());
  {
    std::lock_guard<std::mutex> lock(reader.doneMutex);
    EXPECT_TRUE(reader.done);
  }

  // After the end, Write and WriteEnd only log, as the last two lines show.
  reader.Write("late", "{}", "{}");
  reader.WriteEnd();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[Relay] Starting relay client ", "[Relay] Read failed or finished.",
                                      "[Relay] OnDone", "[Relay] Write late", "[Relay] WriteEnd"}));
}

// A participant ends its own call once its reading fails; when the read failed because the
// relay ended the call, the relay's status must stay the final one. Repeated, with and without
// messages in flight towards the participant, since the two ends race.
TEST_F(MessageRelayTest, RelayEndingTheCallKeepsItsStatusWhileTheParticipantReads) {
  // Many rounds, because the relay's end and the participant's failed read race, and a single run
  // seldom hits the bad order.
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto roundProbe = std::make_shared<Probe>();
    // A null log stream drops every entry, as NullLogDropsEntries shows.
    auto reader = MakeRelay<RecordingRelay>(nullptr, roundProbe);
    reader->Start(*stub);
    ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
    gRPC::Message message;
    message.set_topic("before the end");
    // Odd rounds publish one message before the end, so the probe must hold round % 2 messages.
    if (round % 2 == 1) {  // the relay ends the call after writing this message
      relay.Publish(message);
    }
    const grpc::Status ended(grpc::StatusCode::DATA_LOSS, "ended by relay " + std::to_string(round));
    relay.EndAll(ended);

    ASSERT_TRUE(reader->WaitDone(kWait));
    const auto status = reader->FinalStatus();
    ASSERT_EQ(status.error_code(), ended.error_code()) << status.error_message();
    ASSERT_EQ(status.error_message(), ended.error_message());
    EXPECT_EQ(roundProbe->Messages().size(), static_cast<std::size_t>(round % 2));
    // A participant that is already done is freed during reset itself, hence IsDestroyed and not
    // WaitForDestroyed.
    reader.reset();
    ASSERT_TRUE(roundProbe->IsDestroyed());
    // The call must be gone at the relay before the next round starts.
    ASSERT_TRUE(relay.WaitForNoParticipants(kWait));
  }
}

TEST_F(MessageRelayTest, MessageThatDoesNotDecodeEndsTheCall) {
  auto& reader = StartParticipant();
  gRPC::Message broken;
  broken.set_topic("broken");
  broken.set_payloadjson("\xc3\x28");  // not UTF-8
  relay.Publish(broken);

  // The participant cancels its call at once: the owner sees it done, the relay sees it gone.
  ASSERT_TRUE(reader.WaitDone(kWait));
  // The participant cancels the call itself, so the final status is CANCELLED and not a status
  // from the relay.
  EXPECT_EQ(reader.FinalStatus().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
  reader.Write("late", "{}", "{}");
  reader.WriteEnd();

  EXPECT_TRUE(probe->Messages().empty());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[Relay] Starting relay client ", "[Relay] Read failed or finished.",
                                      "[Relay] Ending the call: a message could not be decoded.",
                                      "[Relay] OnDone", "[Relay] Write late", "[Relay] WriteEnd"}));
  // After the failed read, not even the half-close reached the relay.
  EXPECT_TRUE(relay.Events().empty()) << "nothing was sent after the reading failed";
}

TEST_F(MessageRelayTest, LogEntriesCarryThePrefixAndNeverInterleave) {
  auto& writer = StartParticipant();
  constexpr int kThreads = 4;
  constexpr int kEntries = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kEntries; ++i) {
        writer.Log() << "thread " << t << " entry " << i << std::endl;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  const auto lines = log.Lines();
  // One start line plus 4 × 100 entries: each entry is exactly one line, and none is split or
  // merged.
  ASSERT_EQ(lines.size(), 1u + kThreads * kEntries);
  for (int t = 0; t < kThreads; ++t) {
    // Samples entries 0, 33, 66 and 99 of each thread, each with its prefix.
    for (int i = 0; i < kEntries; i += 33) {
      const auto entry = "[Relay] thread " + std::to_string(t) + " entry " + std::to_string(i);
      EXPECT_EQ(Count(lines, entry), 1u) << entry;
    }
  }
}

TEST_F(MessageRelayTest, NullLogDropsEntries) {
  // Without a log the participant still writes and half-closes; only its entries are dropped.
  participant = MakeRelay<RecordingRelay>(nullptr, probe);
  participant->Start(*stub);
  participant->Write("topic", "{}", "{}");
  participant->WriteEnd();
  ASSERT_TRUE(participant->WaitDone(kWait));
  EXPECT_EQ(RelayTopics(), (std::vector<std::string>{"topic", "<half-close>"}));
}

// The release rule: a participant is freed only after its OnDone.

TEST_F(MessageRelayTest, ReleasingARunningParticipantCancelsItsCallAndFreesIt) {
  // The relay keeps the call open after a half-close, so the participant is still running when it
  // is released.
  relay.SetEndOnHalfClose(false);
  StartParticipant();

  // The reset cancels the call and returns only after OnDone, so the participant is already
  // destroyed here.
  participant.reset();
  EXPECT_TRUE(probe->IsDestroyed());
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait)) << "the call was not cancelled";
  EXPECT_EQ(log.Lines().back(), "[Relay] OnDone");
}

TEST_F(MessageRelayTest, ReleasingAParticipantWhoseEndIsHeldUpLeavesItToOnDone) {
  relay.SetEndOnHalfClose(false);
  // Releasing waits only 200 ms, so the reset returns while the gate still holds OnDone.
  StartParticipant().ShortenReleaseWait();
  probe->CloseGate();  // holds OnDone up for longer than releasing waits

  participant.reset();
  // The reset gave up waiting, so the participant is still alive; OnDone frees it once the gate
  // opens.
  EXPECT_FALSE(probe->IsDestroyed());

  probe->OpenGate();
  EXPECT_TRUE(probe->WaitForDestroyed());
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
}

TEST_F(MessageRelayTest, ReleasingAParticipantWithWritesInFlight) {
  relay.PauseReading();
  auto& writer = StartParticipant();
  writer.Write("first", "{}", kLargePayload);
  writer.Write("second", "{}", "2");

  participant.reset();
  EXPECT_TRUE(probe->WaitForDestroyed());
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
  // Releasing cancels the writes in flight, and the paused relay received none of them.
  EXPECT_TRUE(relay.Events().empty());
}

TEST_F(MessageRelayTest, ReleasingAFinishedParticipantFreesItAtOnce) {
  StartParticipant();
  relay.EndAll(grpc::Status::OK);
  ASSERT_TRUE(participant->WaitDone(kWait));

  // The call is already over, so the reset frees the participant without waiting.
  participant.reset();
  EXPECT_TRUE(probe->IsDestroyed());
}

TEST_F(MessageRelayTest, ReleasingAParticipantThatNeverStartedFreesItAtOnce) {
  participant = MakeRelay<RecordingRelay>(log.Stream(), probe);
  participant.reset();
  EXPECT_TRUE(probe->IsDestroyed());
  // Never started means no call, so it is freed at once and nothing is logged, not even the start
  // line.
  EXPECT_TRUE(log.Text().empty());
}

}  // namespace
}  // namespace vexa::Tidewell::test
