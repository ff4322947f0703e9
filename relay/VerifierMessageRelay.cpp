#include "relay/VerifierMessageRelay.h"

#include <exception>
#include <iomanip>
#include <optional>
#include <string>
#include <utility>

#include "pact/PactFFIImpl.h"
#include "relay/BoundedJson.h"
#include "relay/Envelope.h"

namespace vexa::Tidewell::gRPC {

using comparison::CompareContent;
using comparison::ComparisonResult;
using comparison::MatchingRules;
using logging::LogEntry;
using logging::LogStream;

namespace {
constexpr const char* kSenderId = "PactTidewellVerifier";
constexpr const char* kUndecodableMessage =
    "The relay sent a message that could not be decoded, so the relay stream was ended before the "
    "response arrived";
}  // namespace

VerifierMessageRelay::VerifierMessageRelay(LogStream log, std::shared_ptr<const MatchingRules> matchingRules)
    : MessageRelay(log),
      result(std::make_unique<io::pact::plugin::VerificationResult>()),
      matchingRules(std::move(matchingRules)),
      // Like the base: a missing log drops every entry.
      comparisonLog(log ? std::move(log) : std::make_shared<std::ostream>(nullptr)) {}

VerifierMessageRelay::~VerifierMessageRelay() = default;

void VerifierMessageRelay::SendRequest(const nlohmann::json& request, const nlohmann::json& expected) {
  result->set_success(false);
  {
    std::lock_guard<std::mutex> lock(expectationMutex);
    expectedResponse = expected;
  }
  Log() << "Send request " << std::setw(2) << request << std::endl;

  // Checked access: a request that is not an object or lacks a member throws here, before
  // anything is written.
  const nlohmann::json& topic = request.at("topic");
  std::string envelope = NewRequestEnvelope(kSenderId);
  std::string payload = request.at("payload").dump();
  Write(topic.get<std::string>(), std::move(envelope), std::move(payload));
}

std::unique_ptr<io::pact::plugin::VerificationResult> VerifierMessageRelay::TakeResult() {
  {
    std::lock_guard<std::mutex> lock(doneMutex);
    if (!done) {
      return nullptr;
    }
  }
  // No callback runs any more. A message that did not decode ended the call: say so, unless the
  // answer had been judged before.
  std::lock_guard<std::mutex> lock(expectationMutex);
  if (result && EndedOnUndecodableMessage() && !handled) {
    result->add_output(kUndecodableMessage);
  }
  return std::move(result);
}

void VerifierMessageRelay::OnMessage() {
  // Throws the JSON library's error while no expected response with a string "topic" is
  // known (e.g. a message that arrives before SendRequest); the base logs it and reads on.
  std::string awaitedTopic;
  nlohmann::json expected;
  bool judge = false;  // the first message on the awaited topic: the one this participant judges
  {
    std::lock_guard<std::mutex> lock(expectationMutex);
    awaitedTopic = expectedResponse.at("topic").get<std::string>();
    if (incoming.topic() == awaitedTopic && !handled) {
      handled = true;
      judge = true;
      expected = expectedResponse;
    }
  }
  LogReceived(judge, "Received response ", [&](const std::string& text) {
    Log() << "Received response " << incoming.topic() << " (waiting for " << awaitedTopic << ")" << std::endl;
    Log() << text << std::endl;
  });
  if (!judge) {
    return;
  }

  try {
    Judge(expected);
  } catch (const std::exception& failure) {
    result->set_success(false);
    result->add_output(reply.Text(failure.what()));
  }
  WriteEnd();
}

void VerifierMessageRelay::Judge(const nlohmann::json& expected) {
  nlohmann::json actual = {{"topic", incoming.topic()},
                           {"payload", ParseBoundedJson(incoming.payloadjson())}};

  // Streamed into their entries (an entry left by a value that cannot be serialised is dropped).
  Log() << "expected " << std::setw(2) << expected << std::endl;
  Log() << "received " << std::setw(2) << actual << std::endl;

  result->set_success(true);
  Log() << "Matching with " << matchingRules->size() << " rules" << std::endl;

  ComparisonResult comparison = [&] {
    vexa::pact::PactFFIImpl adapter;
    // The comparison's first line continues "[Relay] ", an entry left open across the call
    // (logging/Log.h). With a null expected value the comparison writes nothing: no prefix then.
    std::optional<LogEntry> prefix;
    if (!expected.is_null()) {
      prefix.emplace(Log());
    }
    return CompareContent(comparisonLog, adapter, *matchingRules, expected, actual, "");
  }();

  if (!comparison.IsSuccess()) {
    Log() << "Found a mismatch" << std::endl;
    result->set_success(false);
    // Within the reply's budget, so that the host can read the reply.
    const std::size_t leftOut =
        reply.Fill(comparison.mismatches, [this]() -> io::pact::plugin::ContentMismatch& {
          return *result->add_mismatches()->mutable_mismatch();
        });
    if (leftOut > 0) {
      result->add_output(comparison::LeftOutMismatches(leftOut));
    }
  }
}

}  // namespace vexa::Tidewell::gRPC
