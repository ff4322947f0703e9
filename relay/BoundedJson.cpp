/*
 * Parses JSON from outside the plugin, using a parser callback that rejects nesting deeper than
 * kMaxJsonDepth.
 */
#include "relay/BoundedJson.h"

namespace vexa::Tidewell::gRPC {

nlohmann::json ParseBoundedJson(const std::string& text) {
  using json = nlohmann::json;
  auto limitDepth = [](int depth, json::parse_event_t event, json&) {
    // Only the opening of an object or array is checked, so scalars at any depth pass.
    if (depth >= kMaxJsonDepth &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      throw json::parse_error::create(
          101, 0,
          "syntax error while parsing value - nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels",
          nullptr);
    }
    // Returning true keeps every parsed value in the result.
    return true;
  };
  return json::parse(text, limitDepth);
}

}  // namespace vexa::Tidewell::gRPC
