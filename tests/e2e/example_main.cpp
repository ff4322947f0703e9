// The example: one contract test over a Tidewell relay, consumer side then provider side, with
// the Pact engine as the plugin's host, told step by step.
//
//   tidewell-example [pact-directory]
//
// The engine finds the plugin in $PACT_PLUGIN_DIR (default ~/.pact/plugins); scripts/example
// installs it there first. The pact file is written into pact-directory (default ./pacts).
// Exits with 0 when the contract holds on both sides, 1 otherwise.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ContractFlow.h"
#include "pact/PactFFIImpl.h"
#include "support/RelayClient.h"
#include "support/TestRelay.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace vexa::Tidewell::e2e;
using vexa::Tidewell::test::RelayClient;
using vexa::Tidewell::test::TestRelay;

// Detail indents by three spaces so that its text lines up under a one-digit Step's text, which
// starts after "N. ".
void Step(int number, const std::string& text) { std::cout << "\n" << number << ". " << text << std::endl; }
void Detail(const std::string& text) { std::cout << "   " << text << std::endl; }

// A step failed: main reports it once everything started so far has been taken down.
[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

// An empty PACT_PLUGIN_DIR counts as unset. Without HOME the result is literally
// "~/.pact/plugins"; it is only shown in messages, and nothing expands the tilde.
std::string PluginDirectory() {
  if (const char* dir = std::getenv("PACT_PLUGIN_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "~") + "/.pact/plugins";
}

// Consumer side: returns the pact file written.
std::filesystem::path RunConsumerSide(vexa::pact::AbstractPactFFI& engine, const MessageContract& contract,
                                      const std::filesystem::path& pactDirectory) {
  // The relay lives until this function returns or Fail throws. consumerTest is declared after it,
  // so unwinding destroys the consumer test first and then the relay.
  TestRelay relay;
  Step(1, "Started a Tidewell relay on " + relay.Address() + " (a local stand-in for the real relay).");

  std::cout << "\n--- Consumer side: " << contract.consumer << " ---" << std::endl;
  Step(2, "Describing the interaction \"" + contract.description + "\" in a pact " + contract.consumer +
              " -> " + contract.provider + ":");
  Detail("request:  " + contract.request.dump());
  Detail("response: " + contract.response.dump());
  Detail("(\"pact:matcher:type\": \"type\" means: any value of the same type will do)");

  // Declared outside the try so it outlives that block; a construction failure becomes a message
  // naming the folder the plugin should be in.
  std::unique_ptr<ConsumerContractTest> consumerTest;
  try {
    consumerTest = std::make_unique<ConsumerContractTest>(
        engine, contract, TIDEWELL_PLUGIN_VERSION, "127.0.0.1", static_cast<std::uint16_t>(relay.Port()));
  } catch (const std::exception& error) {
    // With HOME=/root and no PACT_PLUGIN_DIR this gives /root/.pact/plugins/tidewell- followed by
    // the plugin version.
    const std::string folder = PluginDirectory() + "/tidewell-" + TIDEWELL_PLUGIN_VERSION;
    Fail(std::string("the Pact engine could not load the plugin or start its mock server: ") + error.what() +
         "\n   Is the plugin installed in " + folder + "? (cmake --install build --prefix " +
         PluginDirectory() + ")\n   If it is, its log " + folder + "/pluginservice.txt may tell more.");
  }
  // The consumer client is only created below, so the one participant counted here can only be the
  // plugin's mock.
  if (!relay.WaitForParticipants(1, 5s)) {
    Fail("the plugin's mock participant did not join the relay");
  }
  Step(3, std::string("The Pact engine started the plugin \"") + kPluginName + "\" " +
              TIDEWELL_PLUGIN_VERSION + " and, through its transport \"" + kTransport + "\", a mock " +
              contract.provider + " on the relay. It answers requests that match the pact.");

  RelayClient consumer(relay.Address());
  // The send result is not checked; a failed send shows up as the missing reply below.
  SendMessage(consumer, contract.request, Envelope(contract.consumer, "request-1", "conversation-1"));
  Step(4, contract.consumer + " sent its request on topic " + contract.request["topic"].get<std::string>() +
              ".");
  if (!consumer.WaitForMessages(1, 5s)) {
    Fail("no reply from the mock " + contract.provider);
  }
  // WaitForMessages returned true, so there is at least one message and at(0) finds the reply.
  const auto reply = consumer.Messages().at(0);
  Detail("Reply on topic " + reply.topic() + ": " + reply.payloadjson());
  Detail("envelope: " + reply.envelopejson());

  // This is also false when an expected request never arrived, not only on a payload mismatch.
  if (!consumerTest->AllRequestsMatched()) {
    Fail("the engine reports requests that did not match: " + consumerTest->MismatchReport());
  }
  Step(5, "The Pact engine confirms that every expected request arrived and matched.");

  // This succeeds when the directory already exists, so running the example again reuses it.
  std::filesystem::create_directories(pactDirectory);
  const std::filesystem::path pactFile = consumerTest->WritePact(pactDirectory);
  Step(6, "Wrote the pact file " + std::filesystem::absolute(pactFile).string());
  return pactFile;
}

// Provider side: true when the verification passed.
bool RunProviderSide(const MessageContract& contract, const std::filesystem::path& pactFile) {
  std::cout << "\n--- Provider side: " << contract.provider << " ---" << std::endl;
  TestRelay relay;
  // The provider client joins before the wait, so the single participant awaited is the provider
  // itself.
  RelayClient provider(relay.Address());
  if (!relay.WaitForParticipants(1, 5s)) {
    Fail(contract.provider + " could not join the relay");
  }
  Step(7, "Started a relay on " + relay.Address() + "; " + contract.provider + " joined it.");

  Step(8,
       "The Pact engine's verifier replays the pact through the plugin, which sends the request over the "
       "relay "
       "and judges the answer.");
  // The lambda captures by reference. If Fail throws below, the destructor of the std::async
  // future blocks until the task ends, so relay, contract and pactFile stay alive for it.
  auto verification = std::async(std::launch::async, [&] {
    return VerifyPactFile(pactFile, contract.provider, "127.0.0.1", static_cast<std::uint16_t>(relay.Port()));
  });
  if (!provider.WaitForMessages(1, 10s)) {
    Fail(contract.provider + " received no request from the verifier");
  }
  // A request arrived, so at(0) holds the verifier's request as relayed by the plugin.
  const auto request = provider.Messages().at(0);
  Detail(contract.provider + " received on topic " + request.topic() + ": " + request.payloadjson());
  // These values differ from the pact's example but have the same types, which the pact's type
  // matchers accept.
  const json answer = {{"sku", "WIDGET-7"}, {"price", 11.9}, {"currency", "EUR"}};
  Reply(provider, request, contract.provider, contract.response["topic"].get<std::string>(), answer);
  Detail(contract.provider + " answered: " + answer.dump());

  // The verifier prints its own report.
  const VerificationOutcome outcome = verification.get();
  Step(9, outcome.Passed() ? "The verifier accepts the answer of " + contract.provider + "."
                           : "The verifier rejects the answer of " + contract.provider + ".");
  // A rejected answer is not thrown as an error here; main turns false into a failure message.
  return outcome.Passed();
}

}  // namespace

int main(int argc, char** argv) {
  // The overwrite flag 0 keeps any value the user already set.
  setenv("PACT_DO_NOT_TRACK", "true", 0);
  // A relative path is resolved against the current directory, for example ./pacts by default.
  const std::filesystem::path pactDirectory = argc > 1 ? argv[1] : "pacts";
  std::cout
      << "Tidewell plugin example: a contract test over a Tidewell relay, consumer side then provider side."
      << "\nThe Pact engine looks for plugins in " << PluginDirectory() << std::endl;

  // Everything started lives inside the try, so by the time the catch prints, the relays, consumer
  // test and engine have been taken down.
  try {
    vexa::pact::PactFFIImpl engine;
    const MessageContract contract = QuoteContract();
    const std::filesystem::path pactFile = RunConsumerSide(engine, contract, pactDirectory);
    if (!RunProviderSide(contract, pactFile)) {
      Fail("the verification of " + contract.provider + " failed (see the report above)");
    }
  } catch (const std::exception& error) {
    std::cout << "\nFAILED: " << error.what() << std::endl;
    return EXIT_FAILURE;
  }
  // Exit code 0 is reached only when both sides passed; every failing step threw and returned
  // EXIT_FAILURE above.
  std::cout << "\nThe contract holds on both sides." << std::endl;
  std::cout << "The plugin's own log: " << PluginDirectory() << "/tidewell-" << TIDEWELL_PLUGIN_VERSION
            << "/pluginservice.txt" << std::endl;
  return EXIT_SUCCESS;
}
