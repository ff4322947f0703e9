#include "relay/Log.h"

namespace vexa::Tidewell::gRPC {

std::recursive_mutex& LogLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace vexa::Tidewell::gRPC
