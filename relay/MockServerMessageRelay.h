#pragma once
// MockServerMessageRelay: the consumer side's mock participant on the relay. For each request
// topic of a pact it keeps the expected request and the recorded response (its registry). A
// relay message on a registered topic is compared with the expected request's payload; a match
// is answered on the relay with the recorded response, a mismatch is recorded for the results.
// Messages on other topics are only logged (within the base's budget for them).
//
// Create it with MakeRelay<MockServerMessageRelay>(log) and call Start once it is set up;
// topics may be registered while the stream already runs (a request that arrives before its
// topic is registered counts as one on an unregistered topic).
//
// Locks: registryMutex guards the registry and its entries. It is never held while writing to
// the relay or logging, so it comes before writeMutex and the log lock in the lock order.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "comparison/ComparisonResult.h"
#include "relay/MessageRelay.h"

namespace vexa::Tidewell::gRPC {

// What the mock expects on one request topic and how it answers.
struct MockEntry {
  nlohmann::json request;   // the expected request: an object with "topic" and "payload"
  nlohmann::json response;  // the reply: an object with "topic" and "payload", or an array of them
  bool received = false;    // a relay message on the topic arrived
  std::optional<comparison::ComparisonResult> result;  // the last comparison that failed, if any
};

class MockServerMessageRelay : public MessageRelay {
 public:
  // Keeps the shared log (for its own entries and the comparisons); starts no call.
  explicit MockServerMessageRelay(logging::LogStream log);

  // Adds `entry` under `topic` unless the topic is registered already: the first registration
  // of a topic wins. Returns whether it was added.
  bool Register(const std::string& topic, MockEntry entry);

  // True when every registered request arrived and none failed to match (true when nothing
  // is registered).
  bool MatchedAll();

  // A copy of the registry, in its iteration order.
  std::vector<std::pair<std::string, MockEntry>> Entries();

  // Compares the payload of `message` with request["payload"] (a request without "payload"
  // accepts any JSON payload). A payload that cannot be read or compared (not JSON, a number
  // out of the JSON library's range, ...) gives a failed result whose error is the exception's
  // text.
  comparison::ComparisonResult ComparePayload(const nlohmann::json& request, const Message& message);

  // Answers the message in `incoming` with `response`: one relay message for an object, one per
  // element, in order, for an array. The reply envelope names this mock as sender and carries
  // the request envelope's "requestId" and "conversationId" unchanged; a request envelope that
  // cannot be read gives a reply envelope without them.
  void SendMockResponse(nlohmann::json response);

  // Copies requestEnvelope[key] into replyEnvelope; logs when the request envelope lacks it.
  void CopyEnvelopeId(nlohmann::json& replyEnvelope, const nlohmann::json& requestEnvelope,
                      const std::string& key);

 protected:
  ~MockServerMessageRelay() override;

  void OnMessage() override;

 private:
  // The log again, for the comparison, which writes to the stream itself.
  logging::LogStream comparisonLog;

  std::mutex registryMutex;
  // Request topic -> expected request and reply. Entries are only added, never removed.
  std::unordered_map<std::string, MockEntry> mockResponses;
};

}  // namespace vexa::Tidewell::gRPC
