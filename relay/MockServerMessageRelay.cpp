#include "relay/MockServerMessageRelay.h"

#include <optional>
#include <ostream>
#include <string>

#include "comparison/ContentComparison.h"
#include "relay/BoundedJson.h"

namespace vexa::Tidewell::gRPC {

using comparison::CompareContent;
using comparison::ComparisonResult;
using logging::LogEntry;
using logging::LogStream;

using json = nlohmann::json;

namespace {
constexpr const char* kMockSenderId = "PactTidewellMockServer";
}  // namespace

MockServerMessageRelay::MockServerMessageRelay(LogStream log)
    : MessageRelay(log), comparisonLog(std::move(log)) {}

MockServerMessageRelay::~MockServerMessageRelay() = default;

bool MockServerMessageRelay::Register(const std::string& topic, MockEntry entry) {
  std::lock_guard<std::mutex> lock(registryMutex);
  return mockResponses.try_emplace(topic, std::move(entry)).second;
}

bool MockServerMessageRelay::MatchedAll() {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (const auto& [topic, entry] : mockResponses) {
    if (!entry.received || entry.result) {
      return false;
    }
  }
  return true;
}

std::vector<std::pair<std::string, MockEntry>> MockServerMessageRelay::Entries() {
  std::lock_guard<std::mutex> lock(registryMutex);
  return {mockResponses.begin(), mockResponses.end()};
}

void MockServerMessageRelay::OnMessage() {
  const std::string& topic = incoming.topic();
  json request;
  json response;
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto found = mockResponses.find(topic);
    if (found != mockResponses.end()) {
      registered = true;
      found->second.received = true;
      request = found->second.request;
      response = found->second.response;
    }
  }
  // A request on a registered topic is always logged in full; other traffic within a budget.
  LogReceived(registered, "Incoming message ",
              [this](const std::string& text) { Log() << "Incoming message " << text << std::endl; });
  if (!registered) {
    return;
  }

  // Compared, answered and logged without registryMutex: writing takes writeMutex and the
  // log lock, which come later in the lock order.
  ComparisonResult result = ComparePayload(request, incoming);
  if (result.IsSuccess()) {
    try {
      SendMockResponse(response);
      return;
    } catch (const std::exception& error) {
      // The request matched but the recorded response cannot be sent (e.g. its "topic" is no
      // string): record that, so the results do not report the topic as answered. The base
      // logs the exception.
      const std::string responseText = response.dump(-1, ' ', false, json::error_handler_t::replace);
      std::lock_guard<std::mutex> lock(registryMutex);
      mockResponses.at(topic).result =
          ComparisonResult("response", responseText, incoming.payloadjson(), error);
      throw;
    }
  }

  // Recorded before it is described, so that a result is kept whatever becomes of its log
  // entries; the description is streamed into its entry, which bounds it.
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    mockResponses.at(topic).result = result;
  }
  Log() << "Mismatched " << topic << std::endl;
  LogEntry description = Log();
  result.Describe(description.Stream(), true);
  description << std::endl;
}

ComparisonResult MockServerMessageRelay::ComparePayload(const json& request, const Message& message) {
  const json expected = request.is_object() && request.contains("payload") ? request["payload"] : json();
  try {
    const json payload = ParseBoundedJson(message.payloadjson());
    if (expected.is_null()) {
      // Accepts any JSON payload. The comparison logs nothing then, so no entry is begun here.
      return CompareContent(comparisonLog, expected, payload, "payload");
    }
    // Left open, this entry is continued by the comparison's first line (logging/Log.h).
    LogEntry prefix = Log();
    return CompareContent(comparisonLog, expected, payload, "payload");
  } catch (const std::exception& error) {
    // Whatever keeps the payload from being read or compared is this request's failure: text
    // that is no JSON, a number beyond the JSON library's range, a value it cannot serialise.
    return ComparisonResult("payload", expected.dump(-1, ' ', false, json::error_handler_t::replace),
                            message.payloadjson(), error);
  }
}

void MockServerMessageRelay::SendMockResponse(json response) {
  json replyEnvelope = {{"senderId", kMockSenderId}};
  try {
    const json requestEnvelope = ParseBoundedJson(incoming.envelopejson());
    CopyEnvelopeId(replyEnvelope, requestEnvelope, "requestId");
    CopyEnvelopeId(replyEnvelope, requestEnvelope, "conversationId");
  } catch (const json::exception&) {
    // Not JSON, or JSON the library cannot take in (e.g. a number beyond its range): the
    // reply goes out without the request's identifiers.
    Log() << "Failed to parse request envelope" << std::endl;
  }

  if (response.is_array()) {
    for (json& element : response) {
      SendMockResponse(std::move(element));
    }
    return;
  }

  // A missing member reads as null; a response that is neither an object nor null throws
  // (json's operator[] on a mutable value).
  const json& topic = response["topic"];
  const json& payload = response["payload"];
  const std::string envelopeText = replyEnvelope.dump();
  const std::string payloadText = payload.dump();
  Log() << "Mock response  " << topic.dump() << std::endl;
  Log() << envelopeText << std::endl;
  Log() << payloadText << std::endl;
  Write(topic.get<std::string>(), envelopeText, payloadText);
}

void MockServerMessageRelay::CopyEnvelopeId(json& replyEnvelope, const json& requestEnvelope,
                                            const std::string& key) {
  if (requestEnvelope.is_object() && requestEnvelope.contains(key)) {
    replyEnvelope[key] = requestEnvelope[key];
  } else {
    Log() << "Missing " << key << " in request envelope" << std::endl;
  }
}

}  // namespace vexa::Tidewell::gRPC
