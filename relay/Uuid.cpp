#include "relay/Uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vexa::Tidewell::gRPC {

std::string NewUuid() {
  // A generator per call: it draws from the operating system's entropy source and is not
  // shared between threads.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace vexa::Tidewell::gRPC
