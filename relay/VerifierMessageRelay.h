#pragma once
// VerifierMessageRelay: the relay participant of one provider verification.
//
// It writes the interaction's request once, with a fresh envelope, then watches what the relay
// delivers. Messages on other topics are logged (within the base's budget for them) and
// ignored. The first message on the topic of the expected response is compared with that
// response under the pact's body matching rules; the outcome goes into a VerificationResult and
// the participant half-closes its stream. Later messages on that topic are only logged, within
// the same budget.
//
// Usage (one participant per verification):
//   auto verifier = MakeRelay<VerifierMessageRelay>(log, rules);
//   verifier->Start(*stub);
//   verifier->SendRequest(request, expectedResponse);
//   ... wait for the stream to be done (doneMutex / doneCv / WaitDone) ...
//   auto result = verifier->TakeResult();
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "comparison/ContentComparison.h"
#include "comparison/HostReply.h"
#include "plugin.pb.h"
#include "relay/MessageRelay.h"

namespace vexa::Tidewell::gRPC {

class VerifierMessageRelay final : public MessageRelay {
 public:
  // The rules are the body matching rules of the interaction's first response, in the
  // engine's order; they are only read, and may be shared with other verifications. Starts no
  // call.
  VerifierMessageRelay(logging::LogStream log,
                       std::shared_ptr<const comparison::MatchingRules> matchingRules);

  // Writes the request on the stream and waits from then on for `expectedResponse`, an
  // object with a "topic" and a "payload". `request` must be an object with a string "topic"
  // and a "payload" (any JSON); otherwise the JSON library's exception leaves this call and
  // nothing is written. Call once, after Start.
  void SendRequest(const nlohmann::json& request, const nlohmann::json& expectedResponse);

  // The outcome, handed over once the stream is done; empty while the stream still runs
  // (callbacks may still write it) and after it was taken. When a message that did not decode
  // ended the stream before the answer was judged, an output line says so. Takes doneMutex,
  // then expectationMutex (each on its own, never both at once).
  std::unique_ptr<io::pact::plugin::VerificationResult> TakeResult();

 private:
  ~VerifierMessageRelay() override;

  void OnMessage() override;

  // Compares the received message with the expected response and records the outcome.
  void Judge(const nlohmann::json& expected);

  // Written by SendRequest before the request goes out, then only by OnMessage; read by the
  // owner once the stream is done.
  std::unique_ptr<io::pact::plugin::VerificationResult> result;
  // What the result's output lines and mismatches may take of the reply to the host; used
  // with `result`.
  comparison::ReplyBudget reply;
  const std::shared_ptr<const comparison::MatchingRules> matchingRules;
  // The shared log, for the comparison's own entries.
  const logging::LogStream comparisonLog;

  // Guards expectedResponse and handled; no other lock is taken while it is held.
  std::mutex expectationMutex;
  nlohmann::json expectedResponse;  // null until SendRequest
  bool handled = false;             // a message on the awaited topic has been judged
};

}  // namespace vexa::Tidewell::gRPC
