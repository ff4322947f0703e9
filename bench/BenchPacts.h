#pragma once
// The pacts and relay messages of the benchmark. A "bulk" pact holds n synchronous messages,
// keys "i0" ... "i<n-1>", about 500 bytes each: a request on "bulk.request" whose payload
// carries the interaction's number and a note, and a response on "bulk.response" whose
// "$.payload.id" is matched by type.
#include <string>

#include "tidewell_relay.pb.h"

namespace vexa::Tidewell::bench {

inline constexpr const char* kRequestTopic = "bulk.request";
inline constexpr const char* kResponseTopic = "bulk.response";
// The provider's answer: it passes the type rule of every interaction of a bulk pact.
inline constexpr const char* kProviderAnswer = R"({"id":42,"status":"accepted"})";

std::string BulkPact(int interactions);

// The key of the last interaction of a bulk pact of `interactions`.
std::string LastKey(int interactions);

// Interaction 0's request, as a consumer sends it: it matches that interaction exactly.
gRPC::Message FirstRequest();

// Interaction 0's response payload, as the mock answers it.
std::string FirstResponsePayload();

}  // namespace vexa::Tidewell::bench
