#pragma once
// Parsing of JSON texts that come from outside the plugin: payloads and envelopes from the
// relay, pact texts and interaction bodies from the Pact host. Their nesting depth is bounded:
// the JSON library copies, serialises and compares values recursively, and a text nested a few
// ten thousand levels deep would exhaust the stack (and an indented dump of it grows with the
// square of its depth).
#include <string>

#include <nlohmann/json.hpp>

namespace vexa::Tidewell::gRPC {

// Deeper nesting than any real message or pact needs, far below what the recursive JSON
// routines can take.
constexpr int kMaxJsonDepth = 512;

// Parses `text` like nlohmann::json::parse and throws nlohmann::json::parse_error also when
// the text nests arrays or objects more than kMaxJsonDepth levels deep.
nlohmann::json ParseBoundedJson(const std::string& text);

}  // namespace vexa::Tidewell::gRPC
