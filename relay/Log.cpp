/*
 * Provides the process-wide log lock and ties each log entry to it.
 */
#include "relay/Log.h"

namespace vexa::Tidewell::gRPC {

std::recursive_mutex& LogLock() {
  // A function-local static is built once, thread-safely, on first use.
  static std::recursive_mutex lock;
  return lock;
}

LogEntry::LogEntry(std::ostream& stream) : lock(LogLock()), stream(&stream) {}

}  // namespace vexa::Tidewell::gRPC
