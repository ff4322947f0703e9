/*
 * Turns each AbstractPactFFI call into one or more libpact_ffi calls. Every handle passed in is
 * checked with a dynamic_cast against the concrete class this adapter creates for it, and any
 * other handle throws PactFFIException. Engine objects come back wrapped in owning handles, and
 * engine texts are copied into std::string before the engine's copy is released. A null or
 * negative engine result becomes a PactFFIException carrying the engine's last error text, except
 * where null marks the end of an iteration or an interaction of another kind.
 */
#pragma once

#include "pact/AbstractPactFFI.h"

namespace vexa::pact {

// The engine adapter over libpact_ffi. It holds no state: all state lives in the engine, so any
// number of instances may exist, any instance serves any call, and calls may come from several
// threads at once.
class PactFFIImpl final : public AbstractPactFFI {
 public:
  // Sets PACT_DO_NOT_TRACK in the environment before the engine starts logging; both happen on the
  // first call only.
  int InitLogging(const std::string& logFilePath, int logLevel) override;
  std::unique_ptr<AbstractPactHandle> CreatePact(const std::string& consumerName,
                                                 const std::string& providerName) override;
  // The plugins of an earlier load are released first, and the new plugin scope is stored on the
  // handle only after the engine accepts the plugin; a rejected plugin throws and stores no scope.
  int LoadPlugin(AbstractPactHandle& pact, const std::string& pluginName,
                 const std::string& pluginVersion) override;
  bool SetSpecificationVersion(const AbstractPactHandle& pact, int version) override;
  std::uint32_t AddSynchronousMessage(const AbstractPactHandle& pact,
                                      const std::string& description) override;
  bool AddProviderState(std::uint32_t interaction, const std::string& description) override;
  int AddProviderStateWithParameters(std::uint32_t interaction, const std::string& description,
                                     const std::string& parametersJson) override;
  bool SetInteractionDescription(std::uint32_t interaction, const std::string& description) override;
  // The engine's result is discarded, so this call neither returns nor throws anything about the
  // body.
  void SetInteractionBody(std::uint32_t interaction, int part, std::string contentType,
                          std::string body) override;
  // Both overloads go through one helper; a negative port from the engine throws, and otherwise
  // the handle names the port the engine reports.
  std::unique_ptr<AbstractMockServer> StartTransportMockServer(
      const AbstractPactHandle& pact, const std::string& address, std::uint16_t port,
      const std::string& transport, const std::string& transportConfigJson) override;
  // Passes a null transport configuration to the engine.
  std::unique_ptr<AbstractMockServer> StartTransportMockServer(const AbstractPactHandle& pact,
                                                               const std::string& address, std::uint16_t port,
                                                               const std::string& transport) override;
  bool AllRequestsMatched(int port) override;
  std::string GetMismatchReport(int port) override;
  // An absent directory reaches the engine as a null path; a negative result throws, and any other
  // result is returned.
  int SavePactFile(int port, const std::optional<std::string>& directory, bool overwrite) override;

  std::unique_ptr<AbstractPact> ParsePact(const std::string& pactJson) override;
  std::unique_ptr<AbstractConsumer> GetConsumer(const AbstractPact& pact) override;
  std::string GetConsumerName(const AbstractConsumer& consumer) override;
  std::unique_ptr<AbstractProvider> GetProvider(const AbstractPact& pact) override;
  std::string GetProviderName(const AbstractProvider& provider) override;
  std::unique_ptr<AbstractInteractionIterator> IterateInteractions(const AbstractPact& pact) override;
  void* NextInteraction(const AbstractInteractionIterator& iterator) override;
  std::unique_ptr<AbstractMessage> ViewAsMessage(void* interaction) override;
  std::string GetMessageDescription(const AbstractMessage& message) override;
  std::string GetMessageContents(const AbstractMessage& message) override;
  std::unique_ptr<AbstractPact> GetPactModel(const AbstractPactHandle& pact) override;
  // A null view from the engine is returned as an empty pointer without reading the error text.
  std::unique_ptr<AbstractSynchronousMessage> ViewAsSynchronousMessage(void* interaction) override;
  std::string GetSynchronousMessageDescription(const AbstractSynchronousMessage& message) override;
  std::string GetRequestContentsText(const AbstractSynchronousMessage& message) override;
  std::string GetResponseContentsText(const AbstractSynchronousMessage& message, std::size_t index) override;
  std::size_t CountResponses(const AbstractSynchronousMessage& message) override;
  // The returned handle shares ownership of the synchronous message, so the contents stay valid
  // after the caller drops the message handle.
  std::unique_ptr<AbstractMessageContents> GetResponseContents(const AbstractSynchronousMessage& message,
                                                               int index) override;
  std::unique_ptr<AbstractMatchingRuleCategoryIterator> IterateMatchingRules(
      const AbstractMessageContents& contents, int category) override;
  // Copies the entry's path and rule pointers into the handle and leaves renderedRule empty.
  std::unique_ptr<AbstractMatchingRuleKeyValuePair> NextMatchingRule(
      const AbstractMatchingRuleCategoryIterator& iterator) override;
  std::string RenderRule(const void* rule) override;
  // The engine's mismatch text is copied and then released.
  std::optional<std::string> MatchUnderRule(const void* rule, std::string expected, std::string actual,
                                            bool cascaded) override;

  bool MarkPending(std::uint32_t interaction, bool pending) override;
};

}  // namespace vexa::pact
