// Whole contract tests with the Pact engine as the plugin's host: the engine finds the plugin in
// PACT_PLUGIN_DIR, starts its process and drives it, as it does for any Pact user.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ContractFlow.h"
#include "TempDir.h"
#include "pact/PactFFIImpl.h"
#include "support/RelayClient.h"
#include "support/TestRelay.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vexa::Tidewell::e2e::ConsumerContractTest;
using vexa::Tidewell::e2e::Envelope;
using vexa::Tidewell::e2e::ExamplePayload;
using vexa::Tidewell::e2e::MessageContract;
using vexa::Tidewell::e2e::QuoteContract;
using vexa::Tidewell::e2e::Reply;
using vexa::Tidewell::e2e::SendMessage;
using vexa::Tidewell::e2e::TempDir;
using vexa::Tidewell::e2e::VerificationOutcome;
using vexa::Tidewell::e2e::VerifyPactFile;
using vexa::Tidewell::gRPC::Message;
using vexa::Tidewell::test::RelayClient;
using vexa::Tidewell::test::TestRelay;

const std::string kPluginFolder = std::string("tidewell-") + TIDEWELL_PLUGIN_VERSION;
constexpr int kEngineLogWarnings = 2;  // the engine's log level: errors and warnings

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The plugin directory of this test process, holding links to the plugin folder assembled in the
// build tree. One per process: the engine remembers where it found a plugin for as long as the
// process lives.
class PluginsDirectory {
 public:
  static const std::filesystem::path& Path() {
    static const PluginsDirectory instance;
    return instance.dir.Path();
  }

 private:
  PluginsDirectory() {
    const std::filesystem::path built = std::filesystem::path(TIDEWELL_PLUGINS_DIR) / kPluginFolder;
    const std::filesystem::path folder = dir.Path() / kPluginFolder;
    std::filesystem::create_directory(folder);
    for (const char* file : {"pact-plugin.json", "tidewell-plugin", "libpact_ffi.so"}) {
      std::filesystem::create_symlink(built / file, folder / file);
    }
  }

  TempDir dir;
};

class ContractTest : public ::testing::Test {
 protected:
  ContractTest() {
    setenv("PACT_DO_NOT_TRACK", "true", 1);
    setenv("PACT_PLUGIN_DIR", PluginsDirectory::Path().c_str(), 1);
    // The engine's error texts are often empty; its log says why a step failed.
    engine.InitLogging(EngineLogPath().string(), kEngineLogWarnings);
  }

  static std::filesystem::path EngineLogPath() { return PluginsDirectory::Path() / "engine.log"; }

  // The engine runs the plugin in the plugin's folder, so its log is there.
  std::string PluginLog() const {
    return ReadFile(PluginsDirectory::Path() / kPluginFolder / "pluginservice.txt");
  }

  // Starts the consumer side and waits for the plugin's mock participant to join the relay.
  // Throws when the engine cannot start it, with the engine's log in the message.
  std::unique_ptr<ConsumerContractTest> StartConsumerTest() {
    std::unique_ptr<ConsumerContractTest> consumerTest;
    try {
      consumerTest =
          std::make_unique<ConsumerContractTest>(engine, contract, TIDEWELL_PLUGIN_VERSION, "127.0.0.1",
                                                 static_cast<std::uint16_t>(consumerRelay.Port()));
    } catch (const std::exception& error) {
      throw std::runtime_error(std::string(error.what()) + "\nThe engine's log:\n" +
                               ReadFile(EngineLogPath()));
    }
    EXPECT_TRUE(consumerRelay.WaitForParticipants(1, 5s)) << "the mock participant did not join the relay";
    return consumerTest;
  }

  // Runs the consumer side as it should go and returns the pact file it wrote.
  std::filesystem::path RecordPact() {
    auto consumerTest = StartConsumerTest();
    RelayClient consumer(consumerRelay.Address());
    EXPECT_TRUE(
        SendMessage(consumer, contract.request, Envelope("OrderService", "request-1", "conversation-1")));
    EXPECT_TRUE(consumer.WaitForMessages(1, 5s)) << "no reply from the mock participant";
    EXPECT_TRUE(consumerTest->AllRequestsMatched()) << consumerTest->MismatchReport();
    return consumerTest->WritePact(pactDir.Path());
  }

  TempDir pactDir;
  vexa::pact::PactFFIImpl engine;
  MessageContract contract = QuoteContract();
  TestRelay consumerRelay;
};

// --- Consumer side ---

TEST_F(ContractTest, ConsumerRequestIsAnsweredWithTheRecordedResponseAndThePactIsWritten) {
  const auto started = std::chrono::steady_clock::now();
  auto consumerTest = StartConsumerTest();
  RelayClient consumer(consumerRelay.Address());
  ASSERT_TRUE(
      SendMessage(consumer, contract.request, Envelope("OrderService", "request-1", "conversation-1")));

  ASSERT_TRUE(consumer.WaitForMessages(1, 5s)) << "no reply from the mock participant";
  const Message reply = consumer.Messages().at(0);
  EXPECT_EQ(reply.topic(), "pricing.quote.response");
  EXPECT_EQ(json::parse(reply.payloadjson()), ExamplePayload(contract.response["payload"]));
  EXPECT_EQ(
      reply.envelopejson(),
      R"({"conversationId":"conversation-1","requestId":"request-1","senderId":"PactTidewellMockServer"})");

  EXPECT_TRUE(consumerTest->AllRequestsMatched()) << consumerTest->MismatchReport();
  const std::filesystem::path pactFile = consumerTest->WritePact(pactDir.Path());
  consumerTest.reset();
  std::cout << "consumer flow: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started)
                   .count()
            << " ms" << std::endl;

  // The pact holds the interaction, the matching rules from the matchers and the plugin.
  const json pact = json::parse(ReadFile(pactFile));
  EXPECT_EQ(pact["consumer"]["name"], "OrderService");
  EXPECT_EQ(pact["provider"]["name"], "PricingService");
  ASSERT_EQ(pact["interactions"].size(), 1u);
  const json& interaction = pact["interactions"][0];
  EXPECT_EQ(interaction["type"], "Synchronous/Messages");
  EXPECT_EQ(interaction["request"]["contents"]["content"], contract.request);
  EXPECT_EQ(interaction["response"][0]["contents"]["content"]["payload"],
            ExamplePayload(contract.response["payload"]));
  const json& bodyRules = interaction["response"][0]["matchingRules"]["body"];
  EXPECT_TRUE(bodyRules.contains("$.payload.price")) << bodyRules.dump();
  EXPECT_TRUE(bodyRules.contains("$.payload.currency")) << bodyRules.dump();
  EXPECT_EQ(pact["metadata"]["plugins"][0]["name"], "tidewell") << pact["metadata"].dump();

  const std::string log = PluginLog();
  EXPECT_NE(log.find("StartMockServer"), std::string::npos) << log;
}

TEST_F(ContractTest, ConsumerRequestWithAWrongPayloadIsReportedAsAMismatch) {
  auto consumerTest = StartConsumerTest();
  RelayClient consumer(consumerRelay.Address());
  json wrongRequest = contract.request;
  wrongRequest["payload"]["quantity"] = 3;
  ASSERT_TRUE(SendMessage(consumer, wrongRequest, Envelope("OrderService", "request-1", "conversation-1")));
  // A right request after the wrong one: its reply shows the mock has handled both, since it
  // handles the messages of the relay in order. A later match does not clear the mismatch.
  ASSERT_TRUE(
      SendMessage(consumer, contract.request, Envelope("OrderService", "request-2", "conversation-1")));

  ASSERT_TRUE(consumer.WaitForMessages(1, 5s)) << "no reply from the mock participant";
  const std::vector<Message> replies = consumer.Messages();
  ASSERT_EQ(replies.size(), 1u) << "the wrong request must not be answered";
  EXPECT_NE(replies[0].envelopejson().find("request-2"), std::string::npos) << replies[0].envelopejson();

  EXPECT_FALSE(consumerTest->AllRequestsMatched());
  // One result per request topic; the payloads are compared from their roots.
  const json report = json::parse(consumerTest->MismatchReport());
  ASSERT_EQ(report.size(), 1u) << report.dump();
  EXPECT_EQ(report[0]["path"], "pricing.quote.request");
  EXPECT_EQ(report[0]["error"], "payload mismatched");
  ASSERT_EQ(report[0]["mismatches"].size(), 1u) << report.dump();
  EXPECT_EQ(report[0]["mismatches"][0]["path"], "$.quantity");
  EXPECT_EQ(report[0]["mismatches"][0]["expected"], "2");
  EXPECT_EQ(report[0]["mismatches"][0]["actual"], "3");
}

TEST_F(ContractTest, ConsumerRequestWithAMismatchOfMegabytesIsReportedReadably) {
  // The whole mismatch would make a reply larger than the 4 MiB that the engine accepts.
  auto consumerTest = StartConsumerTest();
  RelayClient consumer(consumerRelay.Address());
  json wrongRequest = contract.request;
  wrongRequest["payload"]["quantity"] = std::string(3500000, 'q');
  ASSERT_TRUE(SendMessage(consumer, wrongRequest, Envelope("OrderService", "request-1", "conversation-1")));
  ASSERT_TRUE(
      SendMessage(consumer, contract.request, Envelope("OrderService", "request-2", "conversation-1")));
  ASSERT_TRUE(consumer.WaitForMessages(1, 5s)) << "no reply from the mock participant";

  EXPECT_FALSE(consumerTest->AllRequestsMatched());
  const std::string reportText = consumerTest->MismatchReport();
  EXPECT_LT(reportText.size(), 1u << 20);
  const json report = json::parse(reportText);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["path"], "pricing.quote.request");
  ASSERT_EQ(report[0]["mismatches"].size(), 1u);
  const json& mismatch = report[0]["mismatches"][0];
  EXPECT_EQ(mismatch["path"], "$.quantity");
  EXPECT_EQ(mismatch["expected"], "2");
  const std::string actual = mismatch["actual"];
  EXPECT_EQ(actual.substr(0, 4), "\"qqq");
  EXPECT_EQ(actual.substr(actual.size() - 16), " bytes left out]");
}

TEST_F(ContractTest, ConsumerRequestThatWasNeverSentIsReportedAsNeverReceived) {
  auto consumerTest = StartConsumerTest();

  EXPECT_FALSE(consumerTest->AllRequestsMatched());
  const json report = json::parse(consumerTest->MismatchReport());
  ASSERT_EQ(report.size(), 1u) << report.dump();
  EXPECT_EQ(report[0]["path"], "pricing.quote.request");
  EXPECT_EQ(report[0]["error"], "An expected request was never received");
  EXPECT_TRUE(report[0]["mismatches"].empty()) << report.dump();
}

// --- Provider side: the engine's verifier replays the recorded pact through the plugin ---

class ProviderVerificationTest : public ContractTest {
 protected:
  // Verifies the recorded pact against `provider`, a participant on the provider's relay; the
  // verification runs on its own thread while the test plays the provider.
  std::future<VerificationOutcome> StartVerification(const std::filesystem::path& pactFile) {
    EXPECT_TRUE(providerRelay.WaitForParticipants(1, 5s));
    return std::async(std::launch::async, [this, pactFile] {
      return VerifyPactFile(pactFile, contract.provider, "127.0.0.1",
                            static_cast<std::uint16_t>(providerRelay.Port()));
    });
  }

  // The verifier's request, as the provider received it.
  Message AwaitRequest() {
    if (!provider.WaitForMessages(1, 10s)) {
      ADD_FAILURE() << "the verifier's request did not arrive";
      return Message();
    }
    return provider.Messages().at(0);
  }

  TestRelay providerRelay;
  RelayClient provider{providerRelay.Address()};
};

TEST_F(ProviderVerificationTest, AnswerThatKeepsTheContractPasses) {
  const std::filesystem::path pactFile = RecordPact();
  const auto started = std::chrono::steady_clock::now();
  auto verification = StartVerification(pactFile);

  const Message request = AwaitRequest();
  EXPECT_EQ(request.topic(), "pricing.quote.request");
  EXPECT_EQ(json::parse(request.payloadjson()), contract.request["payload"]);
  const json envelope = json::parse(request.envelopejson());
  EXPECT_EQ(envelope["senderId"], "PactTidewellVerifier");
  EXPECT_EQ(envelope["requestId"].get<std::string>().size(), 36u);
  // Other values than the pact's, of the same types: the type matchers accept them.
  Reply(provider, request, "PricingService", "pricing.quote.response",
        {{"sku", "WIDGET-7"}, {"price", 99}, {"currency", "USD"}});

  const VerificationOutcome outcome = verification.get();
  std::cout << "verification: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started)
                   .count()
            << " ms" << std::endl;
  EXPECT_TRUE(outcome.Passed()) << outcome.output;
}

TEST_F(ProviderVerificationTest, AnswerThatBreaksATypeMatcherFailsWithTheMismatch) {
  const std::filesystem::path pactFile = RecordPact();
  auto verification = StartVerification(pactFile);

  const Message request = AwaitRequest();
  Reply(provider, request, "PricingService", "pricing.quote.response",
        {{"sku", "WIDGET-7"}, {"price", "twelve fifty"}, {"currency", "EUR"}});

  const VerificationOutcome outcome = verification.get();
  EXPECT_FALSE(outcome.Passed());
  // The verifier's results carry the plugin's mismatch as it reported it.
  const json results = json::parse(outcome.json);
  EXPECT_EQ(results["result"], false);
  ASSERT_EQ(results["errors"].size(), 1u) << outcome.json;
  const json& mismatches = results["errors"][0]["mismatch"]["mismatches"];
  ASSERT_EQ(mismatches.size(), 1u) << outcome.json;
  EXPECT_EQ(mismatches[0]["path"], "$.payload.price");
  EXPECT_EQ(mismatches[0]["expected"], "12.5");
  EXPECT_EQ(mismatches[0]["actual"], "\"twelve fifty\"");
  EXPECT_NE(mismatches[0]["mismatch"].get<std::string>().find("to be the same type as 12.5"),
            std::string::npos)
      << outcome.json;
}

TEST_F(ProviderVerificationTest, AnswerOnAnotherTopicIsIgnoredAndTheVerificationTimesOut) {
  const std::filesystem::path pactFile = RecordPact();
  auto verification = StartVerification(pactFile);

  const Message request = AwaitRequest();
  Reply(provider, request, "PricingService", "pricing.quote.rejected",
        ExamplePayload(contract.response["payload"]));

  const VerificationOutcome outcome = verification.get();
  EXPECT_FALSE(outcome.Passed());
  EXPECT_NE(outcome.output.find("Timeout awaiting response pricing.quote.response"), std::string::npos)
      << outcome.output;
}

TEST_F(ProviderVerificationTest, NoAnswerFailsWithTheTimeout) {
  const std::filesystem::path pactFile = RecordPact();
  auto verification = StartVerification(pactFile);

  AwaitRequest();

  const VerificationOutcome outcome = verification.get();
  EXPECT_FALSE(outcome.Passed());
  EXPECT_NE(outcome.output.find("Timeout awaiting response pricing.quote.response"), std::string::npos)
      << outcome.output;
}

}  // namespace
