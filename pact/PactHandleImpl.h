#pragma once

#include <cstdint>
#include <optional>

#include "pact/Handles.h"

namespace vexa::pact {

// Plugins loaded into a pact under construction.
struct PluginScope {
  std::uint16_t handle = 0;  // the pact whose plugins are loaded
  std::int32_t status = 0;   // result of the load (0 once the scope is set)
};

// A pact under construction, named by the engine's 16-bit handle. The pact itself stays with the
// engine; the handle owns only the plugins loaded into it and cleans them up when destroyed.
class PactHandleImpl final : public AbstractPactHandle {
 public:
  explicit PactHandleImpl(std::uint16_t handle) : handle(handle) {}
  ~PactHandleImpl() override;

  PactHandleImpl(const PactHandleImpl&) = delete;
  PactHandleImpl& operator=(const PactHandleImpl&) = delete;

  // Cleans up the plugins of the current scope, if any, and clears it.
  void ReleasePlugins();

  std::uint16_t handle;
  std::optional<PluginScope> pluginScope;
};

}  // namespace vexa::pact
