#pragma once
// The plugin's log: one plain-text stream shared by the service, every relay participant and
// the content comparison. An entry is written whole while the log lock is held, so entries
// from handler threads and gRPC callback threads never interleave. The lock is recursive
// because one routine may begin an entry ("[Relay] ") and hand the stream to another that
// finishes it and writes entries of its own.
#include <memory>
#include <mutex>
#include <ostream>

namespace vexa::Tidewell::gRPC {

using LogStream = std::shared_ptr<std::ostream>;

// The one log lock of the process. It is the last lock taken: no other lock is taken while
// it is held.
std::recursive_mutex& LogLock();

}  // namespace vexa::Tidewell::gRPC
