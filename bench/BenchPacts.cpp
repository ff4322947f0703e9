/*
 * Builds bulk pacts as Pact V4 JSON with nlohmann::json, and the relay messages that match
 * interaction 0; pact and messages take their payloads from the same helpers, so a message built
 * here equals what the pact expects.
 */
#include "BenchPacts.h"

#include <nlohmann/json.hpp>

namespace vexa::Tidewell::bench {

namespace {

using nlohmann::json;

// The 30-character note pads each interaction, and the number makes each payload different, e.g.
// Interaction(3) carries "number":3.
json RequestPayload(int number) { return {{"number", number}, {"note", std::string(30, 'x')}}; }

json ResponsePayload(int number) { return {{"id", number}, {"status", "accepted"}}; }

json Contents(const json& content) {
  return {{"content", content}, {"contentType", "application/json"}, {"encoded", false}};
}

json Interaction(int number) {
  return {
      {"type", "Synchronous/Messages"},
      {"key", "i" + std::to_string(number)},
      {"description", "bulk interaction " + std::to_string(number)},
      {"pending", false},
      {"request", {{"contents", Contents({{"topic", kRequestTopic}, {"payload", RequestPayload(number)}})}}},
      {"response",
       {{{"contents", Contents({{"topic", kResponseTopic}, {"payload", ResponsePayload(number)}})},
         {"matchingRules",
          {{"body", {{"$.payload.id", {{"combine", "AND"}, {"matchers", {{{"match", "type"}}}}}}}}}}}}}};
}

}  // namespace

std::string BulkPact(int interactions) {
  json pact = {{"consumer", {{"name", "BulkConsumer"}}},
               {"provider", {{"name", "BulkProvider"}}},
               {"interactions", json::array()},
               {"metadata", {{"pactSpecification", {{"version", "4.0"}}}}}};
  for (int number = 0; number < interactions; ++number) {
    pact["interactions"].push_back(Interaction(number));
  }
  return pact.dump();
}

// Expects at least 1 interaction: a pact of 1000 has keys i0 to i999, so 1000 gives "i999".
std::string LastKey(int interactions) { return "i" + std::to_string(interactions - 1); }

gRPC::Message FirstRequest() {
  gRPC::Message request;
  request.set_topic(kRequestTopic);
  request.set_envelopejson(R"({"conversationId":"c-1","requestId":"r-1","senderId":"bench"})");
  // Built by the same helper as interaction 0's request, so this payload equals that
  // interaction's.
  request.set_payloadjson(RequestPayload(0).dump());
  return request;
}

std::string FirstResponsePayload() { return ResponsePayload(0).dump(); }

}  // namespace vexa::Tidewell::bench
