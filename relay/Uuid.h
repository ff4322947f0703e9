#pragma once
#include <string>

namespace vexa::Tidewell::gRPC {

// A fresh random (version 4) UUID in its canonical 36-character text form, for the
// identifiers of relay envelopes. Safe to call from any thread.
std::string NewUuid();

}  // namespace vexa::Tidewell::gRPC
