#pragma once
// A contract test over the Tidewell relay from both sides, with the Pact engine as the plugin's
// host, as a Pact user would write it:
//   - consumer side: build a pact through the engine, let the engine start the plugin's mock
//     participant on the relay, send the consumer's request over the relay and get the recorded
//     response, ask the engine whether every expected request matched, write the pact file;
//   - provider side: let the engine's verifier replay that pact file through the plugin against
//     a provider on the relay and judge its answers.
// The end-to-end tests and the example program share these pieces.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pact/AbstractPactFFI.h"
#include "support/RelayClient.h"

namespace vexa::Tidewell::e2e {

// How a Pact host names the plugin and its transport.
inline constexpr const char* kPluginName = "tidewell";
inline constexpr const char* kTransport = "vexa_Tidewell";

// One synchronous-message interaction between a consumer and a provider that talk over the
// relay. The request and the response are relay messages as JSON: {"topic": ..., "payload": ...}.
// The response payload may hold matchers in the engine's integration JSON form, such as
// {"pact:matcher:type": "type", "value": 12.5}; the pact then keeps the example value and a
// matching rule for that field.
struct MessageContract {
  std::string consumer;
  std::string provider;
  std::string description;
  nlohmann::json request;
  nlohmann::json response;
};

// The example contract: an order service asks a pricing service for a quote. The price may be
// any number and the currency must be a string; the request must be exactly as written.
MessageContract QuoteContract();

// The response as a provider would send it: the contract's response payload with every
// matcher replaced by its example value.
nlohmann::json ExamplePayload(const nlohmann::json& payloadWithMatchers);

// The consumer side of one contract test. Construction builds the pact (Pact V4),
// loads the plugin into it, adds the interaction and has the engine start the plugin's mock
// participant on the relay at relayHost:relayPort (transport "vexa_Tidewell"). The relay is
// named both ways a host can pass it: as the mock server's address and port, and as the
// transport configuration {"relayAddress": "host:port"}. Destruction shuts the mock server down
// and unloads the plugin. Throws vexa::pact::PactFFIException when the engine refuses a step.
class ConsumerContractTest {
 public:
  ConsumerContractTest(pact::AbstractPactFFI& engine, const MessageContract& contract,
                       const std::string& pluginVersion, const std::string& relayHost,
                       std::uint16_t relayPort);

  ConsumerContractTest(const ConsumerContractTest&) = delete;
  ConsumerContractTest& operator=(const ConsumerContractTest&) = delete;

  // The port the engine gave the mock server; the engine's name for it.
  std::int32_t MockServerPort() const { return port; }

  // Every expected request arrived and matched.
  bool AllRequestsMatched();
  // The engine's report of what did not match, as JSON text.
  std::string MismatchReport();
  // Writes the pact file into `directory` and returns its path.
  std::filesystem::path WritePact(const std::filesystem::path& directory);

 private:
  pact::AbstractPactFFI& engine;
  std::string pactFileName;
  // Declared in this order so the mock server goes before the pact that loaded the plugin.
  std::unique_ptr<pact::AbstractPactHandle> pact;
  std::unique_ptr<pact::AbstractMockServer> mockServer;
  std::int32_t port = -1;
};

// A relay envelope {"conversationId", "requestId", "senderId"} as compact JSON.
std::string Envelope(const std::string& senderId, const std::string& requestId,
                     const std::string& conversationId);

// Sends a relay message given as {"topic", "payload"} JSON with the envelope text.
bool SendMessage(test::RelayClient& participant, const nlohmann::json& message,
                 const std::string& envelopeJson);

// Answers `request` as a provider would: on `topic`, with the request's identifiers copied into
// the reply envelope.
bool Reply(test::RelayClient& participant, const gRPC::Message& request, const std::string& senderId,
           const std::string& topic, const nlohmann::json& payload);

// The outcome of the engine's verification of one pact file.
struct VerificationOutcome {
  int result = -1;     // the engine's result: 0 when every interaction verified
  std::string output;  // what the verifier printed, without colour codes
  std::string json;    // the verifier's results as JSON text
  bool Passed() const { return result == 0; }
};

// Verifies the pact file with the engine's verifier against the provider named in it, reached
// through the plugin's transport on the relay at relayHost:relayPort. Blocks until the verifier
// is done: a provider on the relay must answer meanwhile (from another thread).
VerificationOutcome VerifyPactFile(const std::filesystem::path& pactFile, const std::string& providerName,
                                   const std::string& relayHost, std::uint16_t relayPort);

}  // namespace vexa::Tidewell::e2e
