#pragma once

#include <stdexcept>
#include <string>

namespace vexa::pact {

// The one exception type the engine adapter throws: an engine failure (carrying the engine's
// last error text) or a handle that the adapter did not create.
class PactFFIException : public std::runtime_error {
 public:
  explicit PactFFIException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vexa::pact
