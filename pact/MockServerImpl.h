#pragma once

#include <cstdint>

#include "pact/Handles.h"

namespace vexa::pact {

// A mock server run by the engine, named by its port; destroying the handle cleans it up.
class MockServerImpl final : public AbstractMockServer {
 public:
  explicit MockServerImpl(std::int32_t port) : port(port) {}
  ~MockServerImpl() override;

  MockServerImpl(const MockServerImpl&) = delete;
  MockServerImpl& operator=(const MockServerImpl&) = delete;

  std::int32_t port;
};

}  // namespace vexa::pact
