#pragma once
// Envelopes of the relay messages that the plugin sends. An envelope is a small JSON object
// that travels beside the payload and tells the relay's participants who sent a message and
// which conversation it belongs to.
#include <string>

namespace vexa::Tidewell::gRPC {

// The compact envelope of a new request from `senderId`, with a fresh "requestId" and then a
// fresh "conversationId" (two different random UUIDs). The JSON library keeps members sorted,
// so the text reads {"conversationId":"...","requestId":"...","senderId":"..."}.
std::string NewRequestEnvelope(const std::string& senderId);

}  // namespace vexa::Tidewell::gRPC
