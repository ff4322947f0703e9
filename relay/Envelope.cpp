/*
 * Builds the JSON envelope of a new relay request.
 */
#include "relay/Envelope.h"

#include <nlohmann/json.hpp>

#include "relay/Uuid.h"

namespace vexa::Tidewell::gRPC {

std::string NewRequestEnvelope(const std::string& senderId) {
  nlohmann::json envelope;
  envelope["senderId"] = senderId;
  envelope["requestId"] = NewUuid();
  envelope["conversationId"] = NewUuid();
  // The default dump is compact, with no indentation or spaces.
  return envelope.dump();
}

}  // namespace vexa::Tidewell::gRPC
