// The consumer side of the plugin service: StartMockServer joins a loopback relay as a mock
// participant, answers the consumer's requests from the pact and reports the results through
// GetMockServerResults and ShutdownMockServer. The service is hosted in-process with the real
// Pact engine; a plain relay participant plays the consumer.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pact/PactFFIImpl.h"
#include "service/PluginServiceImpl.h"
#include "support/DeepJson.h"
#include "support/PeakMemory.h"
#include "support/RelayClient.h"
#include "support/TestRelay.h"

namespace {

using nlohmann::json;
using vexa::Tidewell::test::DeepAndWide;
using vexa::Tidewell::test::kPeakMemoryIsMeaningful;
using vexa::Tidewell::test::Message;
using vexa::Tidewell::test::PeakResidentBytes;
using vexa::Tidewell::test::RelayClient;
using vexa::Tidewell::test::TestRelay;
namespace plugin = io::pact::plugin;

// Bounds every wait on relay participants, relay events, consumer replies and log polling, so a
// test that would hang fails after five seconds instead.
constexpr std::chrono::seconds kWait(5);
// StartMockServer answers this exact text both when the test context has no non-empty string at
// transport_config.relayAddress and when a request without a context gives port 0.
constexpr const char* kNoRelayAddress =
    "Failed to start mock server: could not get relay address from transport config";
// The error the results give a registered request topic on which no request arrived.
constexpr const char* kNeverReceived = "An expected request was never received";

// --- Pacts ---

json Contents(const json& content) {
  // Wraps a JSON value as unencoded application/json contents, the shape in which these pacts hold
  // a message's request and each response.
  return {{"contents", {{"content", content}, {"contentType", "application/json"}, {"encoded", false}}}};
}

json TopicMessage(const std::string& topic, const json& payload) {
  // The mock reads these two members: the topic routes a request or response on the relay, and the
  // payload is what is compared or sent.
  return {{"topic", topic}, {"payload", payload}};
}

// A synchronous message: a request and its responses (each a message or an array of them).
json SyncMessage(const std::string& key, const json& request, const std::vector<json>& responses) {
  // The response member starts as an empty array, so an interaction without responses still has
  // it; each response is then pushed as its own contents entry, in order.
  json interaction = {{"type", "Synchronous/Messages"},      {"key", key},
                      {"description", "interaction " + key}, {"pending", false},
                      {"request", Contents(request)},        {"response", json::array()}};
  for (const json& response : responses) {
    interaction["response"].push_back(Contents(response));
  }
  return interaction;
}

std::string PactText(const std::vector<json>& interactions) {
  // Dumped compactly, so the same interactions always give the same pact text; the consumer and
  // provider names are fixed.
  return json{{"consumer", {{"name", "OrderClient"}}},
              {"provider", {{"name", "OrderService"}}},
              {"interactions", interactions},
              {"metadata", {{"pactSpecification", {{"version", "4.0"}}}}}}
      .dump();
}

// The consumer sends this topic with the dump of its payload; the mock must find it equal to the
// pact's request payload.
const json kPlaceRequest = TopicMessage("orders.place", {{"item", "book"}, {"quantity", 2}});
const json kPlacedResponse = TopicMessage("orders.placed", {{"id", "1234"}, {"note", "Zoë"}});
// The reply payload the mock is expected to send for kPlacedResponse: compact, members in key
// order, and the non-ASCII note kept as UTF-8 rather than escaped.
const std::string kPlacedPayload = R"({"id":"1234","note":"Zoë"})";

// One synchronous message: a request on orders.place answered by one message on orders.placed.
const std::string kOrderPact = PactText({SyncMessage("place", kPlaceRequest, {kPlacedResponse})});

// --- Test contexts ---

google::protobuf::Struct StructFrom(const std::string& jsonText) {
  google::protobuf::Struct result;
  // A conversion failure fails the test and shows the text, but the returned struct is still used,
  // so the call under test sees whatever was converted.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(jsonText, &result).ok()) << jsonText;
  return result;
}

google::protobuf::Struct ContextFor(const std::string& relayAddress) {
  // Puts the relay address at transport_config.relayAddress;
  // WithoutARelayAddressAnswersAnErrorAndKeepsTheCurrentMock shows that every other place or type
  // is rejected.
  return StructFrom(json{{"transport_config", {{"relayAddress", relayAddress}}}}.dump());
}

// An envelope carrying only a requestId, which the mock copies into its reply so that RequestIdOf
// can tell replies apart.
std::string EnvelopeOf(const std::string& requestId) { return json{{"requestId", requestId}}.dump(); }

std::string RequestIdOf(const Message& reply) {
  // Gives an empty string when the reply envelope has no requestId; the JSON library throws if the
  // envelope does not parse or the requestId is not a string.
  return json::parse(reply.envelopejson()).value("requestId", "");
}

// Each test runs in a fresh working directory, where the service writes its log.
class MockServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can return to it before the temporary directory is removed.
    previousDirectory = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "mock_server_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so pattern holds the created path
    // afterwards; a null result ends the test here.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    workDirectory = pattern;
    // The service is created only after this change, so the log it writes into the working
    // directory, pluginservice.txt, belongs to this test alone.
    std::filesystem::current_path(workDirectory);
    // A real Pact engine, so pacts are parsed as a host would parse them; an unparseable pact
    // throws PactFFIException out of StartMockServer.
    service = std::make_unique<PluginServiceImpl>(std::make_shared<vexa::pact::PactFFIImpl>());
  }

  void TearDown() override {
    // The service goes first, then the consumer, and only then is the directory holding the
    // service's log removed; the relay, declared first, is destroyed after both.
    service.reset();
    consumer.reset();
    std::filesystem::current_path(previousDirectory);
    std::filesystem::remove_all(workDirectory);
  }

  // The status must be ok even when the start fails: failures come back in the response's error
  // text, and success gives details.
  plugin::StartMockServerResponse Start(const std::string& pact, const google::protobuf::Struct& context) {
    plugin::StartMockServerRequest request;
    request.set_pact(pact);
    *request.mutable_testcontext() = context;
    plugin::StartMockServerResponse response;
    EXPECT_TRUE(service->StartMockServer(nullptr, &request, &response).ok());
    return response;
  }

  // Starts a mock for `pact` on the relay with a consumer beside it, both connected.
  void StartWithConsumer(const std::string& pact) {
    // The consumer joins the relay before the mock is started.
    consumer = std::make_unique<RelayClient>(relay.Address());
    const auto response = Start(pact, ContextFor(relay.Address()));
    ASSERT_TRUE(response.has_details()) << response.error();
    // Two participants, the consumer and the mock, must be on the relay before any Send, so the
    // mock is already there to receive the first request.
    ASSERT_TRUE(relay.WaitForParticipants(2, kWait));
  }

  plugin::MockServerResults Results() {
    plugin::MockServerResults results;
    // Both the server context and the request are null; the service's answer depends only on the
    // mock it currently holds.
    EXPECT_TRUE(service->GetMockServerResults(nullptr, nullptr, &results).ok());
    return results;
  }

  // The results by request topic.
  static std::map<std::string, plugin::MockServerResult> ByPath(const plugin::MockServerResults& results) {
    // A later result with the same path overwrites an earlier one, so size checks on the map count
    // distinct topics.
    std::map<std::string, plugin::MockServerResult> byPath;
    for (const auto& result : results.results()) {
      byPath[result.path()] = result;
    }
    return byPath;
  }

  std::vector<Message> AwaitReplies(std::size_t count) {
    // On a timeout this still returns what arrived, so the caller's size assertion shows how many
    // replies were missing.
    EXPECT_TRUE(consumer->WaitForMessages(count, kWait)) << "expected " << count << " replies";
    return consumer->Messages();
  }

  std::string LogText() const {
    // A missing log file yields an empty text rather than an error.
    std::ifstream file(workDirectory / "pluginservice.txt");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Declared before consumer and service, so it is built before them and outlives them.
  TestRelay relay;
  std::unique_ptr<RelayClient> consumer;
  std::unique_ptr<PluginServiceImpl> service;

 private:
  std::filesystem::path previousDirectory;
  std::filesystem::path workDirectory;
};

TEST_F(MockServerTest, ResultsAndShutdownBeforeAnyStartAreEmpty) {
  // With no mock ever started, the results are not ok and hold no entries.
  const plugin::MockServerResults results = Results();
  EXPECT_FALSE(results.ok());
  EXPECT_EQ(results.results_size(), 0);

  plugin::ShutdownMockServerResponse shutdown;
  // Shutdown with nothing running still answers an ok status, with ok false and no results.
  EXPECT_TRUE(service->ShutdownMockServer(nullptr, nullptr, &shutdown).ok());
  EXPECT_FALSE(shutdown.ok());
  EXPECT_EQ(shutdown.results_size(), 0);
}

TEST_F(MockServerTest, WithoutARelayAddressAnswersAnErrorAndKeepsTheCurrentMock) {
  // A first mock on a valid relay, which the failed starts below must leave in place.
  ASSERT_TRUE(Start(kOrderPact, ContextFor(relay.Address())).has_details());

  // Each context lacks a non-empty string at transport_config.relayAddress: it is empty, placed
  // elsewhere, of another type, or an empty string.
  const std::vector<std::string> contexts = {
      "{}",
      R"({"other": {"relayAddress": "127.0.0.1:1"}})",
      R"({"transport_config": {}})",
      R"({"transport_config": "127.0.0.1:1"})",
      R"({"transport_config": {"relayAddress": ""}})",
      R"({"transport_config": {"relayAddress": 5}})",
      R"({"transport_config": {"relayAddress": ["127.0.0.1:1"]}})",
  };
  for (const std::string& context : contexts) {
    // An empty pact is otherwise valid, so the error can only come from the context.
    const auto response = Start(PactText({}), StructFrom(context));
    EXPECT_EQ(response.error(), kNoRelayAddress) << context;
    EXPECT_FALSE(response.has_details()) << context;
  }

  // The first mock is still the one reported on.
  const auto results = ByPath(Results());
  // The only topic is the first pact's request topic, so none of the failed starts replaced the
  // mock.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.begin()->first, "orders.place");
}

TEST_F(MockServerTest, WithoutATestContextAddressJoinsTheRelayAtTheRequestedInterfaceAndPort) {
  // The Pact engine as host hands a transport's mock server an empty test context; the relay is
  // then named by the mock server's interface and port.
  consumer = std::make_unique<RelayClient>(relay.Address());
  // No test context is set: the relay is named by the host interface and the port.
  plugin::StartMockServerRequest request;
  request.set_pact(kOrderPact);
  request.set_hostinterface("127.0.0.1");
  request.set_port(static_cast<unsigned>(relay.Port()));
  plugin::StartMockServerResponse response;
  ASSERT_TRUE(service->StartMockServer(nullptr, &request, &response).ok());
  ASSERT_TRUE(response.has_details()) << response.error();
  ASSERT_TRUE(relay.WaitForParticipants(2, kWait));

  consumer->Send("orders.place", EnvelopeOf("r1"), kPlaceRequest["payload"].dump());
  EXPECT_EQ(AwaitReplies(1).size(), 1u);

  // An interface without a port names no relay.
  request.set_port(0);
  // Cleared so the error checked below comes from this second call alone.
  response.Clear();
  ASSERT_TRUE(service->StartMockServer(nullptr, &request, &response).ok());
  EXPECT_EQ(response.error(), kNoRelayAddress);
}

TEST_F(MockServerTest, UnparseablePactLeavesTheHandlerAndKeepsTheCurrentMock) {
  plugin::StartMockServerRequest request;
  request.set_pact("this is no pact");
  *request.mutable_testcontext() = ContextFor(relay.Address());
  plugin::StartMockServerResponse response;

  // The exception escapes the handler, and with no mock started before, the results stay empty.
  EXPECT_THROW(service->StartMockServer(nullptr, &request, &response), vexa::pact::PactFFIException);
  EXPECT_EQ(Results().results_size(), 0);

  StartWithConsumer(kOrderPact);
  // A failed start after a running mock throws in the same way.
  EXPECT_THROW(service->StartMockServer(nullptr, &request, &response), vexa::pact::PactFFIException);

  // The mock started before still answers and is still reported on.
  consumer->Send("orders.place", EnvelopeOf("r1"), kPlaceRequest["payload"].dump());
  const auto replies = AwaitReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].topic(), "orders.placed");
  // Ok because the single request of the kept mock matched.
  EXPECT_TRUE(Results().ok());
}

TEST_F(MockServerTest, StartAnswersTheFixedMockServerDetails) {
  // The details are fixed values, the same whatever pact or relay is given.
  const auto response = Start(kOrderPact, ContextFor(relay.Address()));
  ASSERT_TRUE(response.has_details());
  EXPECT_EQ(response.details().key(), "dontknowwhatthisisfor");
  EXPECT_EQ(response.details().port(), 9999u);
  EXPECT_EQ(response.details().address(), "grpc://127.0.0.1");
}

TEST_F(MockServerTest, AnswersAMatchingRequestWithTheRequestIdentifiersCopied) {
  StartWithConsumer(kOrderPact);

  struct Case {
    std::string requestEnvelope;
    std::string replyEnvelope;
  };
  const std::vector<Case> cases = {
      {R"({"requestId":"r1","conversationId":"c1"})",
       R"({"conversationId":"c1","requestId":"r1","senderId":"PactTidewellMockServer"})"},
      // Any JSON value is copied unchanged; other members are not.
      {R"({"requestId":7,"conversationId":{"b":[1,null],"a":true},"senderId":"me","x":1})",
       R"({"conversationId":{"a":true,"b":[1,null]},"requestId":7,"senderId":"PactTidewellMockServer"})"},
      {R"({"conversationId":"c2"})", R"({"conversationId":"c2","senderId":"PactTidewellMockServer"})"},
      {R"(["requestId","conversationId"])", R"({"senderId":"PactTidewellMockServer"})"},
      {"not json", R"({"senderId":"PactTidewellMockServer"})"},
      // A number beyond the JSON library's range: the envelope is read as no JSON at all.
      {R"({"requestId":1e999,"conversationId":"c3"})", R"({"senderId":"PactTidewellMockServer"})"},
      {"", R"({"senderId":"PactTidewellMockServer"})"},
  };
  // Consumer messages accumulate, so the test waits for i + 1 replies in all and checks
  // replies[i], the reply to this case; reply envelopes are compact, with members in key order at
  // every level.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The payload's members come in a different order, with spaces, than in the pact: it is
    // compared as JSON, not as text.
    consumer->Send("orders.place", cases[i].requestEnvelope, R"({"quantity": 2, "item": "book"})");
    const auto replies = AwaitReplies(i + 1);
    ASSERT_EQ(replies.size(), i + 1) << cases[i].requestEnvelope;
    EXPECT_EQ(replies[i].topic(), "orders.placed");
    EXPECT_EQ(replies[i].envelopejson(), cases[i].replyEnvelope) << cases[i].requestEnvelope;
    EXPECT_EQ(replies[i].payloadjson(), kPlacedPayload);
  }

  // All seven requests went to one topic and matched, so there is a single result with no error
  // and no mismatches.
  const auto results = Results();
  EXPECT_TRUE(results.ok());
  ASSERT_EQ(results.results_size(), 1);
  EXPECT_EQ(results.results(0).path(), "orders.place");
  EXPECT_EQ(results.results(0).error(), "");
  EXPECT_EQ(results.results(0).mismatches_size(), 0);

  const std::string log = LogText();
  // The cases above include envelopes that are not JSON objects and one without a requestId, each
  // named in the log; the response line is matched with its two spaces.
  EXPECT_NE(log.find("[Relay] Failed to parse request envelope\n"), std::string::npos);
  EXPECT_NE(log.find("[Relay] Missing requestId in request envelope\n"), std::string::npos);
  EXPECT_NE(log.find("[Relay] Mock response  \"orders.placed\"\n"), std::string::npos);
}

TEST_F(MockServerTest, OnlyTheFirstResponseRegisteredForATopicIsAnswered) {
  const json first = TopicMessage("orders.placed", "first");
  const json fence = TopicMessage("fence.reply", "fence");
  // Interaction a has two responses on one topic, and interaction b registers orders.place again
  // with another payload and response; only a's first response may be sent.
  StartWithConsumer(PactText({
      SyncMessage("a", kPlaceRequest, {first, TopicMessage("orders.placed", "second response")}),
      SyncMessage("b", TopicMessage("orders.place", {{"other", true}}),
                  {TopicMessage("orders.placed", "later")}),
      SyncMessage("fence", TopicMessage("fence", nullptr), {fence}),
  }));

  consumer->Send("orders.place", EnvelopeOf("r1"), kPlaceRequest["payload"].dump());
  // Replies arrive in order, so the fence's reply coming second shows that no other reply to r1
  // came before it.
  consumer->Send("fence", EnvelopeOf("r2"), "{}");
  const auto replies = AwaitReplies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].payloadjson(), R"("first")");
  EXPECT_EQ(replies[1].topic(), "fence.reply");
  // Interactions a and b share the topic orders.place, so there are two results: orders.place and
  // fence.
  EXPECT_EQ(Results().results_size(), 2);
}

TEST_F(MockServerTest, ArrayResponseIsSentAsSeveralMessagesInOrder) {
  // The nested array is flattened: one, two and three are sent as three messages in that order,
  // each with the request's ids.
  const json response = json::array(
      {TopicMessage("one", 1), json::array({TopicMessage("two", {{"n", 2}}), TopicMessage("three", "3")})});
  StartWithConsumer(PactText({SyncMessage("a", kPlaceRequest, {response})}));

  consumer->Send("orders.place", R"({"requestId":"r1","conversationId":"c1"})",
                 kPlaceRequest["payload"].dump());
  const auto replies = AwaitReplies(3);
  ASSERT_EQ(replies.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"one", "1"}, {"two", R"({"n":2})"}, {"three", R"("3")"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(replies[i].topic(), expected[i].first);
    EXPECT_EQ(replies[i].payloadjson(), expected[i].second);
    EXPECT_EQ(replies[i].envelopejson(),
              R"({"conversationId":"c1","requestId":"r1","senderId":"PactTidewellMockServer"})");
  }
}

TEST_F(MockServerTest, MismatchThenMatchIsAnsweredOnceAndKeepsTheMismatch) {
  StartWithConsumer(kOrderPact);

  // The mismatching request gets no reply; the matching one after it is answered.
  consumer->Send("orders.place", EnvelopeOf("wrong"), R"({"item": "pen", "quantity": 2})");
  consumer->Send("orders.place", EnvelopeOf("right"), R"({"item": "book", "quantity": 2})");
  const auto replies = AwaitReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(RequestIdOf(replies[0]), "right");

  // Shutting down reports the same results and half-closes the mock's stream.
  plugin::ShutdownMockServerResponse shutdown;
  ASSERT_TRUE(service->ShutdownMockServer(nullptr, nullptr, &shutdown).ok());
  // Run on the shutdown response and on results fetched afterwards: the mismatch stays recorded
  // and keeps ok false even though a later request matched.
  const auto expectMismatchReported = [](bool ok, const auto& results) {
    EXPECT_FALSE(ok);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].path(), "orders.place");
    EXPECT_EQ(results[0].error(), "payload mismatched");
    ASSERT_EQ(results[0].mismatches_size(), 1);
    const auto& mismatch = results[0].mismatches(0);
    EXPECT_EQ(mismatch.path(), "$.item");
    EXPECT_EQ(mismatch.expected().value(), R"("book")");
    EXPECT_EQ(mismatch.actual().value(), R"("pen")");
    // The mismatch text joins the path, the expected value and the received value, with an empty
    // line between the two values.
    EXPECT_EQ(mismatch.mismatch(), "$.item\nexpected: \"book\"\n\nreceived: \"pen\"");
  };
  expectMismatchReported(shutdown.ok(), shutdown.results());
  const plugin::MockServerResults later = Results();
  expectMismatchReported(later.ok(), later.results());

  // Two requests, one reply, then the mock's half-close.
  ASSERT_TRUE(relay.WaitForEvents(4, kWait));
  EXPECT_TRUE(relay.Events()[3].halfClose);

  const std::string log = LogText();
  EXPECT_NE(log.find("[Relay] Mismatched orders.place\n[Relay] payload mismatched:\npayload $.item\n"),
            std::string::npos);
  // The log records that not every expectation was matched.
  EXPECT_NE(log.find("messageRelay->MatchedAll(): 0\n"), std::string::npos);
}

TEST_F(MockServerTest, ResultsReportEveryRegisteredTopic) {
  StartWithConsumer(PactText({
      // No "payload": any JSON payload matches.
      SyncMessage("any", {{"topic", "any"}}, {TopicMessage("any.reply", true)}),
      SyncMessage("never", TopicMessage("never", 1), {TopicMessage("never.reply", 1)}),
      SyncMessage("broken", TopicMessage("broken", {{"a", 1}}), {TopicMessage("broken.reply", 1)}),
      // Contents that are not JSON pass the interaction over.
      {{"type", "Synchronous/Messages"},
       {"key", "text"},
       {"description", "plain text"},
       {"request",
        {{"contents", {{"content", "just text"}, {"contentType", "text/plain"}, {"encoded", false}}}}},
       {"response", json::array()}},
      // Interactions of other kinds are not registered.
      {{"type", "Asynchronous/Messages"},
       {"key", "async"},
       {"description", "an event"},
       {"contents", {{"content", TopicMessage("event", 1)}, {"contentType", "application/json"}}}},
  }));

  // nobody is registered by no interaction, so it gets neither a reply nor a result; broken gets a
  // payload that does not parse.
  consumer->Send("nobody", EnvelopeOf("n"), "{}");
  consumer->Send("any", EnvelopeOf("any1"), R"([1, "x"])");
  consumer->Send("broken", EnvelopeOf("b"), "{oops");
  consumer->Send("any", EnvelopeOf("any2"), "null");
  // Only the two requests on any are answered, in the order they were sent.
  const auto replies = AwaitReplies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(RequestIdOf(replies[0]), "any1");
  EXPECT_EQ(RequestIdOf(replies[1]), "any2");

  const plugin::MockServerResults all = Results();
  EXPECT_FALSE(all.ok());
  const auto results = ByPath(all);
  // The plain-text and asynchronous interactions register no topic, so any, never and broken are
  // all the results.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results.at("any").error(), "");
  EXPECT_EQ(results.at("never").error(), kNeverReceived);
  EXPECT_EQ(results.at("broken").error().rfind("payload [json.exception.parse_error.101]", 0), 0u)
      << results.at("broken").error();
  // A payload that did not parse gives an error text but no mismatches.
  EXPECT_EQ(results.at("broken").mismatches_size(), 0);

  const std::string log = LogText();
  // The plain-text interaction's contents failed to parse, and the log says so.
  EXPECT_NE(log.find("Failed to parse message contents: "), std::string::npos);
  // Every "[Relay] " entry is whole: none is left open for another to continue.
  EXPECT_EQ(log.find("[Relay] [Relay]"), std::string::npos);
}

TEST_F(MockServerTest, MatchingRequestWhoseResponseCannotBeSentIsNotReportedAsMatched) {
  // bad's response has a number as its topic, so the response cannot be sent although the request
  // matches it.
  StartWithConsumer(PactText({
      SyncMessage("bad", TopicMessage("bad", 1), {{{"topic", 42}, {"payload", 1}}}),
      SyncMessage("good", TopicMessage("good", 1), {TopicMessage("good.reply", 1)}),
  }));

  // bad is sent first; the only reply is good's, so bad's failed response did not block later
  // requests.
  consumer->Send("bad", EnvelopeOf("b"), "1");
  consumer->Send("good", EnvelopeOf("g"), "1");
  const auto replies = AwaitReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(RequestIdOf(replies[0]), "g");

  const plugin::MockServerResults all = Results();
  EXPECT_FALSE(all.ok());
  const auto results = ByPath(all);
  EXPECT_EQ(results.at("good").error(), "");
  // The failure of building the response is recorded as bad's error, prefixed with response.
  EXPECT_EQ(results.at("bad").error().rfind("response [json.exception.type_error.302]", 0), 0u)
      << results.at("bad").error();
}

TEST_F(MockServerTest, RequestWhosePayloadCannotBeReadIsAFailedResultNeverAMatch) {
  StartWithConsumer(PactText({
      SyncMessage("place", kPlaceRequest, {kPlacedResponse}),
      SyncMessage("fence", TopicMessage("fence", nullptr), {TopicMessage("fence.reply", 1)}),
  }));

  // A number beyond the JSON library's range: no parse error, but the payload cannot be read.
  consumer->Send("orders.place", EnvelopeOf("r1"), R"({"item":"book","quantity":1e999})");
  // The fence's reply shows that the request before it has been handled once it arrives.
  consumer->Send("fence", EnvelopeOf("f"), "{}");
  const auto replies = AwaitReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].topic(), "fence.reply") << "the request was answered";

  const plugin::MockServerResults all = Results();
  EXPECT_FALSE(all.ok());
  const auto results = ByPath(all);
  const std::string error = results.at("orders.place").error();
  EXPECT_EQ(error.rfind("payload [json.exception.out_of_range.406]", 0), 0u) << error;
  EXPECT_NE(error.find("1e999"), std::string::npos) << error;
  EXPECT_EQ(results.at("orders.place").mismatches_size(), 0);
  EXPECT_EQ(results.at("fence").error(), "");
  // The same error text follows the Mismatched line in the log.
  EXPECT_NE(LogText().find("[Relay] Mismatched orders.place\n[Relay] " + error + "\n"), std::string::npos);
}

TEST_F(MockServerTest, DeepAndWidePayloadsWriteAFewMegabytesOfLogAndKeepTheirResults) {
  // The engine takes pacts nested about a hundred levels deep; the relay's payloads may nest 512.
  const json wide = DeepAndWide(90, 20000);  // compared node by node, it would log about 12 MB
  StartWithConsumer(PactText({
      SyncMessage("wide", TopicMessage("wide", wide), {TopicMessage("wide.reply", 1)}),
      SyncMessage("small", TopicMessage("small", {{"a", 1}}), {TopicMessage("small.reply", 1)}),
      SyncMessage("fence", TopicMessage("fence", nullptr), {TopicMessage("fence.reply", 1)}),
  }));

  // Mismatched at the root: the description of its received value would take about 50 MB.
  const std::string deepPayload = DeepAndWide(495, 50000).dump();
  const std::string widePayload = wide.dump();
  // The growth of peak resident memory across the three requests must stay under 30 MiB, where the
  // platform reports a meaningful peak.
  const std::size_t peakBefore = PeakResidentBytes();
  consumer->Send("small", EnvelopeOf("s"), deepPayload);
  consumer->Send("wide", EnvelopeOf("w"), widePayload);
  consumer->Send("fence", EnvelopeOf("f"), "{}");
  // wide matches and small does not, so the replies are wide.reply and then fence.reply.
  const auto replies = AwaitReplies(2);
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(PeakResidentBytes() - peakBefore, 30u << 20) << "a logged text was built in memory in full";
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].topic(), "wide.reply");
  EXPECT_EQ(replies[1].topic(), "fence.reply");

  const auto results = ByPath(Results());
  EXPECT_EQ(results.at("wide").error(), "");
  EXPECT_EQ(results.at("small").error(), "payload mismatched");
  ASSERT_EQ(results.at("small").mismatches_size(), 1);
  EXPECT_EQ(results.at("small").mismatches(0).path(), "$");
  // The whole log stays under 6 MiB.
  EXPECT_LT(LogText().size(), 6u << 20);
}

TEST_F(MockServerTest, PactWhoseContentsWouldLogTensOfMegabytesWritesAFewMegabytes) {
  // A request of about 400 kB whose indented text takes about 36 MB; every response's entry
  // repeats it.
  const json request = TopicMessage("deep", DeepAndWide(90, 200000));
  // Twenty identical responses, each of whose log entries would repeat the large request.
  const std::string pact =
      PactText({SyncMessage("deep", request, std::vector<json>(20, TopicMessage("deep.reply", 1)))});

  const std::size_t peakBefore = PeakResidentBytes();
  // Peak memory is measured around the start, when the pact is logged.
  StartWithConsumer(pact);
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(PeakResidentBytes() - peakBefore, 30u << 20) << "a logged text was built in memory in full";
  }
  const auto results = Results();
  ASSERT_EQ(results.results_size(), 1);
  EXPECT_EQ(results.results(0).error(), kNeverReceived);

  const std::string log = LogText();
  // The log stays under 8 MiB and says that the rest of the pact's interactions were left out.
  EXPECT_LT(log.size(), 8u << 20);
  EXPECT_NE(log.find("\n... the rest of the pact's interactions is left out of the log\n"),
            std::string::npos);
}

TEST_F(MockServerTest, MismatchesOfMegabytesFromAllTopicsShareOneBoundInTheResults) {
  // Two requests with 2000 members of 300 bytes each, all mismatched: 4000 mismatches would make
  // results of about 5 MB, more than a host accepts.
  const auto members = [](char letter) {
    json object = json::object();
    for (int i = 0; i < 2000; ++i) {
      object["k" + std::to_string(i)] = std::string(300, letter);
    }
    return object;
  };
  StartWithConsumer(PactText({
      SyncMessage("a", TopicMessage("a", members('e')), {TopicMessage("a.reply", 1)}),
      SyncMessage("b", TopicMessage("b", members('e')), {TopicMessage("b.reply", 1)}),
      SyncMessage("fence", TopicMessage("fence", nullptr), {TopicMessage("fence.reply", 1)}),
  }));
  consumer->Send("a", EnvelopeOf("a"), members('x').dump());
  consumer->Send("b", EnvelopeOf("b"), members('x').dump());
  consumer->Send("fence", EnvelopeOf("f"), "{}");
  // The fence's reply shows that a and b, sent before it, were handled.
  ASSERT_EQ(AwaitReplies(1).size(), 1u);

  const plugin::MockServerResults all = Results();
  // The whole results stay under 2 MiB although full mismatches would take about 5 MB.
  EXPECT_LT(all.ByteSizeLong(), 2u << 20);
  const auto results = ByPath(all);
  // Each topic's error names how many of its mismatches were left out, so mismatches reported plus
  // left out must come to 4000.
  const std::regex leftOutLine(R"(payload mismatched\n\.\.\. \[(\d+) more mismatches left out\])");
  std::size_t reported = 0;
  std::size_t leftOut = 0;
  for (const std::string topic : {"a", "b"}) {
    const plugin::MockServerResult& result = results.at(topic);
    reported += static_cast<std::size_t>(result.mismatches_size());
    std::smatch count;
    ASSERT_TRUE(std::regex_match(result.error(), count, leftOutLine)) << topic << ": " << result.error();
    leftOut += std::stoul(count[1].str());
  }
  EXPECT_EQ(reported + leftOut, 4000u);
  // The results keep their mismatches in order until the bound is reached.
  ASSERT_GT(reported, 0u);
  // Members are in key order and k0 comes first, so the first kept mismatch is at $.k0 in a, or in
  // b if a kept none.
  const plugin::MockServerResult& first = results.at(results.at("a").mismatches_size() > 0 ? "a" : "b");
  EXPECT_EQ(first.mismatches(0).path(), "$.k0");
}

TEST_F(MockServerTest, MegabytesOfTrafficOnOtherTopicsAreLoggedWithinABudget) {
  StartWithConsumer(kOrderPact);
  Message busy;
  busy.set_topic("other.topic");
  busy.set_envelopejson("{}");
  // About 1 MB of payload per message, on a topic that no interaction registers.
  busy.set_payloadjson(json{{"data", std::string(1000000, 'b')}}.dump());
  for (int i = 0; i < 12; ++i) {
    // This overload sends the whole message and reports success, so a failed send ends the test
    // here.
    ASSERT_TRUE(consumer->Send(busy));
  }
  consumer->Send("orders.place", EnvelopeOf("right"), R"({"item": "book", "quantity": 2})");
  ASSERT_EQ(AwaitReplies(1).size(), 1u);

  const std::string log = LogText();
  // About 12 MB of traffic, but the log stays under 6 MiB.
  EXPECT_LT(log.size(), 6u << 20);
  const auto count = [&log](const std::string& text) {
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  // Each busy message is logged either in full or as a line with its serialized size; together
  // they must account for all 12.
  const std::size_t inFull = count("[Relay] Incoming message topic: \"other.topic\"");
  EXPECT_GT(inFull, 0u);
  EXPECT_EQ(inFull + count("[Relay] Incoming message other.topic: " + std::to_string(busy.ByteSizeLong()) +
                           " bytes, left out of the log\n"),
            12u);
  // The request it answers is logged in full after the budget is spent.
  EXPECT_EQ(count("[Relay] Incoming message topic: \"orders.place\""), 1u);
}

TEST_F(MockServerTest, PactWithoutSynchronousMessagesMatchesTrivially) {
  // Only an asynchronous message: nothing is registered, so the results are ok and empty.
  StartWithConsumer(PactText({
      {{"type", "Asynchronous/Messages"},
       {"key", "async"},
       {"description", "an event"},
       {"contents", {{"content", TopicMessage("event", 1)}, {"contentType", "application/json"}}}},
  }));
  const auto results = Results();
  EXPECT_TRUE(results.ok());
  EXPECT_EQ(results.results_size(), 0);
}

TEST_F(MockServerTest, MessageThatDoesNotDecodeEndsTheMockCall) {
  // No consumer is started: one participant, the mock, is enough.
  ASSERT_TRUE(Start(kOrderPact, ContextFor(relay.Address())).has_details());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  Message broken;
  broken.set_topic("place");
  // The mock cannot decode this message, and it ends its read of the relay.
  broken.set_payloadjson("\xc3\x28");  // not UTF-8: the mock cannot decode it
  relay.Publish(broken);
  // The log is the only sign that the mock has read it: polled, bounded.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (LogText().find("[Relay] Read failed or finished.") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mock never read the message";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  plugin::ShutdownMockServerResponse response;
  // The mock's call has already ended; shutdown still answers an ok status.
  EXPECT_TRUE(service->ShutdownMockServer(nullptr, nullptr, &response).ok());
  // The mock ended its call itself: nothing is left open on the relay.
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
}

TEST_F(MockServerTest, ReplacedMockEndsItsStreamAndTheNewOneAnswers) {
  // The old and the new mock on separate relays, so that each one's presence can be watched.
  TestRelay oldRelay;
  // The old mock runs on its own relay, so its leaving can be seen there.
  ASSERT_TRUE(Start(kOrderPact, ContextFor(oldRelay.Address())).has_details());
  ASSERT_TRUE(oldRelay.WaitForParticipants(1, kWait));

  // Starting a second mock replaces the first.
  StartWithConsumer(
      PactText({SyncMessage("fence", TopicMessage("fence", nullptr), {TopicMessage("fence.reply", 1)})}));

  // Nothing else holds the old mock's call open: its end shows that the mock let it go.
  EXPECT_TRUE(oldRelay.WaitForNoParticipants(kWait));

  consumer->Send("fence", EnvelopeOf("f"), "{}");
  const auto replies = AwaitReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].topic(), "fence.reply");
  // Only the new pact's topic is reported.
  const auto results = ByPath(Results());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.begin()->first, "fence");
}

TEST_F(MockServerTest, APactStartedAgainIsLoggedByReference) {
  // The same pact is started twice.
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(Start(kOrderPact, ContextFor(relay.Address())).has_details());
  }
  const std::string log = LogText();
  plugin::StartMockServerRequest request;
  request.set_pact(kOrderPact);
  *request.mutable_testcontext() = ContextFor(relay.Address());
  // The full request's debug text; clearing the pact afterwards gives the debug text of the rest
  // of the request.
  const std::string inFull = request.DebugString();
  request.clear_pact();
  // The second start shows the pact by its kind and size, followed by a digest.
  const std::string reference =
      "pact: <pact text of " + std::to_string(kOrderPact.size()) + " bytes, digest ";

  // The full text appears once: first and last occurrences coincide, and it is present.
  EXPECT_EQ(log.find("StartMockServer\n" + inFull), log.rfind("StartMockServer\n" + inFull));
  EXPECT_NE(log.find("StartMockServer\n" + inFull), std::string::npos);
  const std::size_t second = log.find("StartMockServer\n" + reference);
  ASSERT_NE(second, std::string::npos);
  // The rest of the entry is the request's debug text.
  EXPECT_EQ(log.compare(log.find('\n', log.find(reference, second)) + 1, request.DebugString().size(),
                        request.DebugString()),
            0);
}

}  // namespace
