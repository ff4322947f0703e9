/*
 * Builds and runs both sides of a contract test through the Pact engine. ConsumerContractTest goes
 * through the engine adapter: it creates a pact, loads the plugin, adds one synchronous message,
 * starts the transport mock server and keeps that server's port, which the later queries for
 * matching, mismatches and the pact file pass back to the engine. VerifyPactFile instead calls the
 * engine's verifier functions directly, and holds the handle in a unique_ptr that shuts the
 * verifier down when the function returns. The free helpers turn matcher payloads into plain
 * example values and build or copy relay envelopes.
 */
#include "ContractFlow.h"

#include <memory>
#include <stdexcept>

#include "VerifierFFI.h"
#include "pact/MockServerImpl.h"

namespace vexa::Tidewell::e2e {
namespace {

using nlohmann::json;

// The engine's numbers for the Pact format version and the parts of an interaction.
constexpr int kPactV4 = 5;
constexpr int kRequestPart = 0;
constexpr int kResponsePart = 1;
constexpr const char* kJson = "application/json";

// An engine text owned by the caller.
struct EngineTextDeleter {
  // The cast only drops const for the engine's delete call; the text stays owned by EngineText
  // until then.
  void operator()(const char* text) const { pactffi_string_delete(const_cast<char*>(text)); }
};
using EngineText = std::unique_ptr<const char, EngineTextDeleter>;

// Takes ownership of an engine string: the temporary EngineText frees it once the std::string copy
// is made. A null pointer gives "" and frees nothing.
std::string Copy(const char* text) {
  return text == nullptr ? std::string() : std::string(EngineText(text).get());
}

struct VerifierDeleter {
  void operator()(VerifierHandle* handle) const { pactffi_verifier_shutdown(handle); }
};
using Verifier = std::unique_ptr<VerifierHandle, VerifierDeleter>;

}  // namespace

MessageContract QuoteContract() {
  MessageContract contract;
  contract.consumer = "OrderService";
  contract.provider = "PricingService";
  contract.description = "a quote request for two widgets";
  contract.request = {{"topic", "pricing.quote.request"},
                      {"payload", {{"sku", "WIDGET-7"}, {"quantity", 2}}}};
  contract.response = {{"topic", "pricing.quote.response"},
                       {"payload",
                        {{"sku", "WIDGET-7"},
                         {"price", {{"pact:matcher:type", "type"}, {"value", 12.5}}},
                         {"currency", {{"pact:matcher:type", "type"}, {"value", "EUR"}}}}}};
  return contract;
}

// Recursive, so matchers nested at any depth resolve. For example, {"price": {"pact:matcher:type":
// "type", "value": 12.5}} becomes {"price": 12.5}. Scalars and null come back unchanged.
json ExamplePayload(const json& payloadWithMatchers) {
  if (payloadWithMatchers.is_object()) {
    if (payloadWithMatchers.contains("pact:matcher:type")) {
      // A matcher object without a "value" key yields null. The value is itself resolved, so a
      // matcher wrapping matchers also ends up plain.
      return ExamplePayload(payloadWithMatchers.value("value", json()));
    }
    json plain = json::object();
    for (const auto& [key, value] : payloadWithMatchers.items()) {
      plain[key] = ExamplePayload(value);
    }
    return plain;
  }
  if (payloadWithMatchers.is_array()) {
    json plain = json::array();
    for (const auto& element : payloadWithMatchers) {
      plain.push_back(ExamplePayload(element));
    }
    return plain;
  }
  return payloadWithMatchers;
}

ConsumerContractTest::ConsumerContractTest(pact::AbstractPactFFI& engine, const MessageContract& contract,
                                           const std::string& pluginVersion, const std::string& relayHost,
                                           std::uint16_t relayPort)
    : engine(engine),
      pactFileName(contract.consumer + "-" + contract.provider + ".json"),
      pact(engine.CreatePact(contract.consumer, contract.provider)) {
  engine.SetSpecificationVersion(*pact, kPactV4);
  // Starts the plugin process (or reuses the one this process already runs).
  engine.LoadPlugin(*pact, kPluginName, pluginVersion);

  // The returned id addresses this one interaction; the request body goes into part 0 and the
  // response into part 1, both as JSON text.
  const std::uint32_t interaction = engine.AddSynchronousMessage(*pact, contract.description);
  engine.SetInteractionBody(interaction, kRequestPart, kJson, contract.request.dump());
  engine.SetInteractionBody(interaction, kResponsePart, kJson, contract.response.dump());

  const json transportConfig = {{"relayAddress", relayHost + ":" + std::to_string(relayPort)}};
  try {
    mockServer =
        engine.StartTransportMockServer(*pact, relayHost, relayPort, kTransport, transportConfig.dump());
  } catch (const pact::PactFFIException& error) {
    // The engine often gives no reason here; its log and the plugin's log do.
    throw pact::PactFFIException(
        std::string("the Pact engine could not start the mock server of transport ") + kTransport + ": " +
        (*error.what() != '\0' ? error.what() : "no reason given"));
  }
  // The port is read from the adapter's concrete type, so a handle of any other type cannot give
  // one and is rejected.
  const auto* server = dynamic_cast<const pact::MockServerImpl*>(mockServer.get());
  if (server == nullptr) {
    throw std::logic_error("the mock server handle did not come from the project's engine adapter");
  }
  port = server->port;
}

// The mock server's port is the key by which the engine finds this test's results.
bool ConsumerContractTest::AllRequestsMatched() { return engine.AllRequestsMatched(port); }

std::string ConsumerContractTest::MismatchReport() { return engine.GetMismatchReport(port); }

std::filesystem::path ConsumerContractTest::WritePact(const std::filesystem::path& directory) {
  engine.SavePactFile(port, directory.string(), true);
  // The returned path relies on the engine naming the file "consumer-provider.json", as
  // pactFileName was built in the constructor.
  return directory / pactFileName;
}

std::string Envelope(const std::string& senderId, const std::string& requestId,
                     const std::string& conversationId) {
  // nlohmann::json keeps object keys sorted, so the text always lists conversationId, requestId,
  // senderId in that order.
  return json{{"senderId", senderId}, {"requestId", requestId}, {"conversationId", conversationId}}.dump();
}

bool SendMessage(test::RelayClient& participant, const json& message, const std::string& envelopeJson) {
  // at() throws nlohmann::json::out_of_range when "topic" or "payload" is missing, and the topic
  // must be a JSON string. The payload is sent as compact JSON text.
  return participant.Send(message.at("topic").get<std::string>(), envelopeJson, message.at("payload").dump());
}

bool Reply(test::RelayClient& participant, const gRPC::Message& request, const std::string& senderId,
           const std::string& topic, const json& payload) {
  json envelope = {{"senderId", senderId}};
  // Parsing with exceptions off yields a discarded value on bad JSON. That value is not an object,
  // so the reply then carries only senderId.
  const json requestEnvelope = json::parse(request.envelopejson(), nullptr, false);
  for (const char* key : {"requestId", "conversationId"}) {
    if (requestEnvelope.is_object() && requestEnvelope.contains(key)) {
      envelope[key] = requestEnvelope[key];
    }
  }
  return participant.Send(topic, envelope.dump(), payload.dump());
}

VerificationOutcome VerifyPactFile(const std::filesystem::path& pactFile, const std::string& providerName,
                                   const std::string& relayHost, std::uint16_t relayPort) {
  // Null means the engine refused to create a verifier; the deleter never sees a null handle.
  const Verifier verifier(pactffi_verifier_new_for_application("tidewell-contract-flow", "0.1.0"));
  if (!verifier) {
    throw std::runtime_error("the engine could not create a verifier");
  }
  // The plugin's transport is reached at the provider's host and the transport's port: the
  // engine passes both to the plugin as "host" and "port".
  pactffi_verifier_set_provider_info(verifier.get(), providerName.c_str(), nullptr, relayHost.c_str(), 0,
                                     nullptr);
  pactffi_verifier_add_provider_transport(verifier.get(), kTransport, relayPort, nullptr, nullptr);
  pactffi_verifier_add_file_source(verifier.get(), pactFile.c_str());
  pactffi_verifier_set_coloured_output(verifier.get(), 0);

  VerificationOutcome outcome;
  // The output and the JSON results are read only after execute returns, so they cover the whole
  // run.
  outcome.result = pactffi_verifier_execute(verifier.get());
  outcome.output = Copy(pactffi_verifier_output(verifier.get(), 1));
  outcome.json = Copy(pactffi_verifier_json(verifier.get()));
  return outcome;
}

}  // namespace vexa::Tidewell::e2e
