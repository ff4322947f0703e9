#include "pact/PactFFIImpl.h"

#include <cstdlib>
#include <cstring>

#include "pact/MockServerImpl.h"
#include "pact/PactHandleImpl.h"
#include "pact/PactObject.h"
#include "pact/pact_ffi.h"

namespace vexa::pact {
namespace {

// The engine hands these out as const but releases them through a non-const pointer.
void ReleaseSynchronousMessage(const SynchronousMessage* message) {
  pactffi_sync_message_delete(const_cast<SynchronousMessage*>(message));
}

// The concrete handle behind each abstract handle class.
using PactModelHandle = PactObject<AbstractPact, Pact, pactffi_pact_model_delete>;
using ConsumerHandle = PactObject<AbstractConsumer, const Consumer, pactffi_pact_consumer_delete>;
using ProviderHandle = PactObject<AbstractProvider, const Provider, pactffi_pact_provider_delete>;
using InteractionIteratorHandle =
    PactObject<AbstractInteractionIterator, PactInteractionIterator, pactffi_pact_interaction_iter_delete>;
using MessageHandle = PactObject<AbstractMessage, Message, pactffi_message_delete>;
// A synchronous-message view is the caller's own copy of the interaction: released with it.
using SynchronousMessageHandle =
    PactObject<AbstractSynchronousMessage, const SynchronousMessage, ReleaseSynchronousMessage>;
// Response contents live inside their synchronous message: the handle shares the message's
// ownership and releases nothing itself.
using MessageContentsHandle =
    PactObject<AbstractMessageContents, const MessageContents, noop<const MessageContents*>>;
using MatchingRuleIteratorHandle =
    PactObject<AbstractMatchingRuleCategoryIterator, MatchingRuleCategoryIterator,
               pactffi_matching_rules_iter_delete>;
using MatchingRuleEntryHandle = PactObject<AbstractMatchingRuleKeyValuePair, const MatchingRuleKeyValuePair,
                                           pactffi_matching_rules_iter_pair_delete>;

// Returns the handle as the concrete class this adapter creates for it (Concrete carries the
// constness), or throws when the handle came from anywhere else.
template <typename Concrete, typename Abstract>
Concrete& AssertHandle(Abstract& handle) {
  auto* concrete = dynamic_cast<Concrete*>(&handle);
  if (concrete == nullptr) {
    throw PactFFIException("Assert handle failed, was the handle created by the PactFFIImpl class?");
  }
  return *concrete;
}

// Throws the engine's last error. Must directly follow the failing engine call on the same
// thread, with no engine call in between. The buffer is local so concurrent failures do not mix.
// An engine that gives no text at all (it leaves the text empty for some failures, such as a
// pact that is not JSON) is reported with the same fallback as one whose text cannot be read,
// so that no failure ever reads as an empty error.
[[noreturn]] void ThrowLastError() {
  constexpr const char* kUnknownError = "Unknown error (failed to get error message)";
  char buffer[1024] = {};
  if (pactffi_get_error_message(buffer, sizeof buffer) < 0) {
    throw PactFFIException(kUnknownError);
  }
  std::string text(buffer, strnlen(buffer, sizeof buffer));
  if (text.empty()) {
    throw PactFFIException(kUnknownError);
  }
  throw PactFFIException(text);
}

// An engine text that the caller must release.
struct EngineTextDeleter {
  void operator()(const char* text) const { pactffi_string_delete(const_cast<char*>(text)); }
};
using EngineText = std::unique_ptr<const char, EngineTextDeleter>;

// Copies an engine text and releases the engine's copy; a null text is the engine's failure.
std::string TakeText(const char* text) {
  if (text == nullptr) {
    ThrowLastError();
  }
  const EngineText owned(text);
  return std::string(owned.get());
}

// Wraps an engine object in its owning handle; a null object is the engine's failure.
template <typename Handle, typename T>
std::unique_ptr<Handle> Own(T* engineObject) {
  if (engineObject == nullptr) {
    ThrowLastError();
  }
  return std::make_unique<Handle>(engineObject);
}

std::unique_ptr<AbstractMockServer> StartMockServer(const AbstractPactHandle& pact,
                                                    const std::string& address, std::uint16_t port,
                                                    const std::string& transport,
                                                    const char* transportConfigJson) {
  const auto& handle = AssertHandle<const PactHandleImpl>(pact);
  const std::int32_t boundPort = pactffi_create_mock_server_for_transport(
      handle.handle, address.c_str(), port, transport.c_str(), transportConfigJson);
  if (boundPort < 0) {
    ThrowLastError();
  }
  return std::make_unique<MockServerImpl>(boundPort);
}

}  // namespace

// --- Building pacts and running the engine's own mock servers ---

int PactFFIImpl::InitLogging(const std::string& logFilePath, int logLevel) {
  // A function-local static is initialised exactly once, even when several threads make the
  // first call at the same moment; later calls get the first call's result.
  static const int result = [&] {
    setenv("PACT_DO_NOT_TRACK", "true", 1);
    return pactffi_log_to_file(logFilePath.c_str(), logLevel);
  }();
  return result;
}

std::unique_ptr<AbstractPactHandle> PactFFIImpl::CreatePact(const std::string& consumerName,
                                                            const std::string& providerName) {
  return std::make_unique<PactHandleImpl>(pactffi_new_pact(consumerName.c_str(), providerName.c_str()));
}

int PactFFIImpl::LoadPlugin(AbstractPactHandle& pact, const std::string& pluginName,
                            const std::string& pluginVersion) {
  auto& handle = AssertHandle<PactHandleImpl>(pact);
  handle.ReleasePlugins();
  const PluginScope scope{handle.handle, 0};
  if (pactffi_using_plugin(handle.handle, pluginName.c_str(), pluginVersion.c_str()) != 0) {
    ThrowLastError();
  }
  handle.pluginScope = scope;
  return 0;
}

bool PactFFIImpl::SetSpecificationVersion(const AbstractPactHandle& pact, int version) {
  return pactffi_with_specification(AssertHandle<const PactHandleImpl>(pact).handle, version);
}

std::uint32_t PactFFIImpl::AddSynchronousMessage(const AbstractPactHandle& pact,
                                                 const std::string& description) {
  return pactffi_new_sync_message_interaction(AssertHandle<const PactHandleImpl>(pact).handle,
                                              description.c_str());
}

bool PactFFIImpl::AddProviderState(std::uint32_t interaction, const std::string& description) {
  return pactffi_given(interaction, description.c_str());
}

int PactFFIImpl::AddProviderStateWithParameters(std::uint32_t interaction, const std::string& description,
                                                const std::string& parametersJson) {
  return pactffi_given_with_params(interaction, description.c_str(), parametersJson.c_str());
}

bool PactFFIImpl::SetInteractionDescription(std::uint32_t interaction, const std::string& description) {
  return pactffi_upon_receiving(interaction, description.c_str());
}

void PactFFIImpl::SetInteractionBody(std::uint32_t interaction, int part, std::string contentType,
                                     std::string body) {
  static_cast<void>(pactffi_with_body(interaction, part, contentType.c_str(), body.c_str()));
}

std::unique_ptr<AbstractMockServer> PactFFIImpl::StartTransportMockServer(
    const AbstractPactHandle& pact, const std::string& address, std::uint16_t port,
    const std::string& transport, const std::string& transportConfigJson) {
  return StartMockServer(pact, address, port, transport, transportConfigJson.c_str());
}

std::unique_ptr<AbstractMockServer> PactFFIImpl::StartTransportMockServer(const AbstractPactHandle& pact,
                                                                          const std::string& address,
                                                                          std::uint16_t port,
                                                                          const std::string& transport) {
  return StartMockServer(pact, address, port, transport, nullptr);
}

bool PactFFIImpl::AllRequestsMatched(int port) { return pactffi_mock_server_matched(port); }

std::string PactFFIImpl::GetMismatchReport(int port) {
  // The text stays with the engine's mock server: copied, never released here.
  const char* report = pactffi_mock_server_mismatches(port);
  return report == nullptr ? std::string() : std::string(report);
}

int PactFFIImpl::SavePactFile(int port, const std::optional<std::string>& directory, bool overwrite) {
  const int result = pactffi_write_pact_file(port, directory ? directory->c_str() : nullptr, overwrite);
  if (result < 0) {
    ThrowLastError();
  }
  return result;
}

// --- Reading pacts and matching ---

std::unique_ptr<AbstractPact> PactFFIImpl::ParsePact(const std::string& pactJson) {
  return Own<PactModelHandle>(pactffi_parse_pact_json(pactJson.c_str()));
}

std::unique_ptr<AbstractConsumer> PactFFIImpl::GetConsumer(const AbstractPact& pact) {
  return Own<ConsumerHandle>(pactffi_pact_get_consumer(AssertHandle<const PactModelHandle>(pact).get()));
}

std::string PactFFIImpl::GetConsumerName(const AbstractConsumer& consumer) {
  return TakeText(pactffi_consumer_get_name(AssertHandle<const ConsumerHandle>(consumer).get()));
}

std::unique_ptr<AbstractProvider> PactFFIImpl::GetProvider(const AbstractPact& pact) {
  return Own<ProviderHandle>(pactffi_pact_get_provider(AssertHandle<const PactModelHandle>(pact).get()));
}

std::string PactFFIImpl::GetProviderName(const AbstractProvider& provider) {
  return TakeText(pactffi_provider_get_name(AssertHandle<const ProviderHandle>(provider).get()));
}

std::unique_ptr<AbstractInteractionIterator> PactFFIImpl::IterateInteractions(const AbstractPact& pact) {
  return Own<InteractionIteratorHandle>(
      pactffi_pact_model_interaction_iterator(AssertHandle<const PactModelHandle>(pact).get()));
}

void* PactFFIImpl::NextInteraction(const AbstractInteractionIterator& iterator) {
  const PactInteraction* interaction =
      pactffi_pact_interaction_iter_next(AssertHandle<const InteractionIteratorHandle>(iterator).get());
  return const_cast<PactInteraction*>(interaction);
}

std::unique_ptr<AbstractMessage> PactFFIImpl::ViewAsMessage(void* interaction) {
  const Message* message =
      pactffi_pact_interaction_as_message(static_cast<const PactInteraction*>(interaction));
  return Own<MessageHandle>(const_cast<Message*>(message));
}

std::string PactFFIImpl::GetMessageDescription(const AbstractMessage& message) {
  return TakeText(pactffi_message_get_description(AssertHandle<const MessageHandle>(message).get()));
}

std::string PactFFIImpl::GetMessageContents(const AbstractMessage& message) {
  return TakeText(pactffi_message_get_contents(AssertHandle<const MessageHandle>(message).get()));
}

std::unique_ptr<AbstractPact> PactFFIImpl::GetPactModel(const AbstractPactHandle& pact) {
  return Own<PactModelHandle>(
      pactffi_pact_handle_to_pointer(AssertHandle<const PactHandleImpl>(pact).handle));
}

std::unique_ptr<AbstractSynchronousMessage> PactFFIImpl::ViewAsSynchronousMessage(void* interaction) {
  const SynchronousMessage* message =
      pactffi_pact_interaction_as_synchronous_message(static_cast<const PactInteraction*>(interaction));
  if (message == nullptr) {
    return nullptr;  // the interaction is of another kind
  }
  return std::make_unique<SynchronousMessageHandle>(message);
}

std::string PactFFIImpl::GetSynchronousMessageDescription(const AbstractSynchronousMessage& message) {
  return TakeText(
      pactffi_sync_message_get_description(AssertHandle<const SynchronousMessageHandle>(message).get()));
}

std::string PactFFIImpl::GetRequestContentsText(const AbstractSynchronousMessage& message) {
  return TakeText(pactffi_sync_message_get_request_contents_str(
      AssertHandle<const SynchronousMessageHandle>(message).get()));
}

std::string PactFFIImpl::GetResponseContentsText(const AbstractSynchronousMessage& message,
                                                 std::size_t index) {
  return TakeText(pactffi_sync_message_get_response_contents_str(
      AssertHandle<const SynchronousMessageHandle>(message).get(), index));
}

std::size_t PactFFIImpl::CountResponses(const AbstractSynchronousMessage& message) {
  return pactffi_sync_message_get_number_responses(
      AssertHandle<const SynchronousMessageHandle>(message).get());
}

std::unique_ptr<AbstractMessageContents> PactFFIImpl::GetResponseContents(
    const AbstractSynchronousMessage& message, int index) {
  const auto& owner = AssertHandle<const SynchronousMessageHandle>(message);
  // A negative index widens to a huge one, which the engine rejects like any other bad index.
  const MessageContents* contents =
      pactffi_sync_message_get_response_contents(owner.get(), static_cast<std::size_t>(index));
  if (contents == nullptr) {
    ThrowLastError();
  }
  return std::make_unique<MessageContentsHandle>(owner.shared(), contents);
}

std::unique_ptr<AbstractMatchingRuleCategoryIterator> PactFFIImpl::IterateMatchingRules(
    const AbstractMessageContents& contents, int category) {
  return Own<MatchingRuleIteratorHandle>(pactffi_message_contents_get_matching_rule_iter(
      AssertHandle<const MessageContentsHandle>(contents).get(), category));
}

std::unique_ptr<AbstractMatchingRuleKeyValuePair> PactFFIImpl::NextMatchingRule(
    const AbstractMatchingRuleCategoryIterator& iterator) {
  const MatchingRuleKeyValuePair* entry =
      pactffi_matching_rules_iter_next(AssertHandle<const MatchingRuleIteratorHandle>(iterator).get());
  if (entry == nullptr) {
    return nullptr;  // end of the rules
  }
  auto handle = std::make_unique<MatchingRuleEntryHandle>(entry);
  handle->path = entry->path;
  handle->rule = entry->rule;
  return handle;
}

std::string PactFFIImpl::RenderRule(const void* rule) {
  return TakeText(pactffi_matching_rule_to_json(static_cast<const MatchingRule*>(rule)));
}

std::optional<std::string> PactFFIImpl::MatchUnderRule(const void* rule, std::string expected,
                                                       std::string actual, bool cascaded) {
  const char* mismatch = pactffi_matches_json_value(static_cast<const MatchingRule*>(rule), expected.c_str(),
                                                    actual.c_str(), cascaded ? 1 : 0);
  if (mismatch == nullptr) {
    return std::nullopt;  // the values match
  }
  const EngineText owned(mismatch);
  return std::string(owned.get());
}

bool PactFFIImpl::MarkPending(std::uint32_t interaction, bool pending) {
  return pactffi_set_pending(interaction, pending);
}

}  // namespace vexa::pact
