/*
 * Cleans up a pact's loaded plugins, either on request or on destruction.
 */
#include "pact/PactHandleImpl.h"

#include "pact/pact_ffi.h"

namespace vexa::pact {

PactHandleImpl::~PactHandleImpl() { ReleasePlugins(); }

void PactHandleImpl::ReleasePlugins() {
  if (pluginScope) {
    pactffi_cleanup_plugins(pluginScope->handle);
    // Clearing the scope makes later calls, including the destructor's, do nothing.
    pluginScope.reset();
  }
}

}  // namespace vexa::pact
