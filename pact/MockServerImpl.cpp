#include "pact/MockServerImpl.h"

#include "pact/pact_ffi.h"

namespace vexa::pact {

MockServerImpl::~MockServerImpl() { static_cast<void>(pactffi_cleanup_mock_server(port)); }

}  // namespace vexa::pact
