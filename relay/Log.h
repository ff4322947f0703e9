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

// One log entry in the making: holds the log lock from construction until the end of the
// full expression (or scope) that owns it, so
//     LogEntry(stream) << "text " << value << std::endl;
// writes the whole entry under the lock. Code that must hand the stream to another routine
// in the middle of an entry uses Stream() while the LogEntry is still alive.
class LogEntry {
 public:
  explicit LogEntry(std::ostream& stream);

  LogEntry(LogEntry&&) = default;
  LogEntry& operator=(LogEntry&&) = delete;

  template <class T>
  LogEntry& operator<<(const T& value) {
    *stream << value;
    return *this;
  }

  // Manipulators such as std::endl and std::flush.
  LogEntry& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    *stream << manipulator;
    return *this;
  }

  // The underlying stream; valid while the entry (and so the lock) is held.
  std::ostream& Stream() { return *stream; }

 private:
  std::unique_lock<std::recursive_mutex> lock;
  std::ostream* stream;
};

}  // namespace vexa::Tidewell::gRPC
