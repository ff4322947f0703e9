#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pact/Handles.h"
#include "pact/PactFFIException.h"

namespace vexa::pact {

// The contract-testing engine as one interface. Every operation either returns its result or
// throws PactFFIException carrying the engine's last error text. An empty result is never an
// error: it marks the end of an iteration, an interaction of another kind, or a successful match.
class AbstractPactFFI {
 public:
  virtual ~AbstractPactFFI() = default;

  // --- Building pacts and running the engine's own mock servers ---

  // Starts the engine's logging to a file, once per process; every call returns the first
  // call's result and later calls ignore their arguments.
  virtual int InitLogging(const std::string& logFilePath, int logLevel) = 0;
  virtual std::unique_ptr<AbstractPactHandle> CreatePact(const std::string& consumerName,
                                                         const std::string& providerName) = 0;
  // Loads a plugin into the pact (cleaning up the plugins of an earlier load first); returns 0.
  virtual int LoadPlugin(AbstractPactHandle& pact, const std::string& pluginName,
                         const std::string& pluginVersion) = 0;
  virtual bool SetSpecificationVersion(const AbstractPactHandle& pact, int version) = 0;
  virtual std::uint32_t AddSynchronousMessage(const AbstractPactHandle& pact,
                                              const std::string& description) = 0;
  virtual bool AddProviderState(std::uint32_t interaction, const std::string& description) = 0;
  virtual int AddProviderStateWithParameters(std::uint32_t interaction, const std::string& description,
                                             const std::string& parametersJson) = 0;
  virtual bool SetInteractionDescription(std::uint32_t interaction, const std::string& description) = 0;
  virtual void SetInteractionBody(std::uint32_t interaction, int part, std::string contentType,
                                  std::string body) = 0;
  virtual std::unique_ptr<AbstractMockServer> StartTransportMockServer(
      const AbstractPactHandle& pact, const std::string& address, std::uint16_t port,
      const std::string& transport, const std::string& transportConfigJson) = 0;
  virtual std::unique_ptr<AbstractMockServer> StartTransportMockServer(const AbstractPactHandle& pact,
                                                                       const std::string& address,
                                                                       std::uint16_t port,
                                                                       const std::string& transport) = 0;
  virtual bool AllRequestsMatched(int port) = 0;
  // The mock server's mismatches as JSON text; "" when the engine has none for that port.
  virtual std::string GetMismatchReport(int port) = 0;
  virtual int SavePactFile(int port, const std::optional<std::string>& directory, bool overwrite) = 0;

  // --- Reading pacts and matching ---

  virtual std::unique_ptr<AbstractPact> ParsePact(const std::string& pactJson) = 0;
  virtual std::unique_ptr<AbstractConsumer> GetConsumer(const AbstractPact& pact) = 0;
  virtual std::string GetConsumerName(const AbstractConsumer& consumer) = 0;
  virtual std::unique_ptr<AbstractProvider> GetProvider(const AbstractPact& pact) = 0;
  virtual std::string GetProviderName(const AbstractProvider& provider) = 0;
  // The iterator copies the pact's interactions: it may outlive `pact`.
  virtual std::unique_ptr<AbstractInteractionIterator> IterateInteractions(const AbstractPact& pact) = 0;
  // The next interaction, borrowed from the iterator (valid while the iterator lives); nullptr at
  // the end.
  virtual void* NextInteraction(const AbstractInteractionIterator& iterator) = 0;
  virtual std::unique_ptr<AbstractMessage> ViewAsMessage(void* interaction) = 0;
  virtual std::string GetMessageDescription(const AbstractMessage& message) = 0;
  virtual std::string GetMessageContents(const AbstractMessage& message) = 0;
  virtual std::unique_ptr<AbstractPact> GetPactModel(const AbstractPactHandle& pact) = 0;
  // Empty when the interaction is not a synchronous message.
  virtual std::unique_ptr<AbstractSynchronousMessage> ViewAsSynchronousMessage(void* interaction) = 0;
  virtual std::string GetSynchronousMessageDescription(const AbstractSynchronousMessage& message) = 0;
  virtual std::string GetRequestContentsText(const AbstractSynchronousMessage& message) = 0;
  virtual std::string GetResponseContentsText(const AbstractSynchronousMessage& message,
                                              std::size_t index) = 0;
  virtual std::size_t CountResponses(const AbstractSynchronousMessage& message) = 0;
  virtual std::unique_ptr<AbstractMessageContents> GetResponseContents(
      const AbstractSynchronousMessage& message, int index) = 0;
  // category is the engine's matching-rule category number; 4 is the body.
  virtual std::unique_ptr<AbstractMatchingRuleCategoryIterator> IterateMatchingRules(
      const AbstractMessageContents& contents, int category) = 0;
  // The next rule entry; empty at the end.
  virtual std::unique_ptr<AbstractMatchingRuleKeyValuePair> NextMatchingRule(
      const AbstractMatchingRuleCategoryIterator& iterator) = 0;
  virtual std::string RenderRule(const void* rule) = 0;
  // Matches the actual JSON text against the expected one under the rule: empty when they
  // match, otherwise the engine's description of the mismatch.
  virtual std::optional<std::string> MatchUnderRule(const void* rule, std::string expected,
                                                    std::string actual, bool cascaded) = 0;

  virtual bool MarkPending(std::uint32_t interaction, bool pending) = 0;
};

}  // namespace vexa::pact
