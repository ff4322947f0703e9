#pragma once
// Parsing of the JSON texts that arrive from the relay (payloads and envelopes). They come from
// other services, so their nesting depth is bounded: the JSON library serialises and compares
// values recursively, and a text nested a hundred thousand levels deep would exhaust the stack.
#include <string>

#include <nlohmann/json.hpp>

namespace vexa::Tidewell::gRPC {

// Deeper nesting than any real message needs, far below what the recursive JSON routines can take.
constexpr int kMaxRelayJsonDepth = 512;

// Parses `text` like nlohmann::json::parse and throws nlohmann::json::parse_error also when
// the text nests arrays or objects more than kMaxRelayJsonDepth levels deep.
nlohmann::json ParseRelayJson(const std::string& text);

}  // namespace vexa::Tidewell::gRPC
