// The provider side of the plugin: PrepareInteractionForVerification and VerifyInteraction,
// hosted in-process against a loopback relay on which a RelayClient plays the provider.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pact/PactFFIImpl.h"
#include "service/LoggedTexts.h"
#include "service/PluginServiceImpl.h"
#include "support/DeepJson.h"
#include "support/PeakMemory.h"
#include "support/RelayClient.h"
#include "support/TestRelay.h"

namespace {

namespace fs = std::filesystem;
namespace plugin = io::pact::plugin;
using google::protobuf::Struct;
using google::protobuf::Value;
using nlohmann::json;
using vexa::Tidewell::gRPC::Message;
using vexa::Tidewell::test::DeepAndWide;
using vexa::Tidewell::test::kPeakMemoryIsMeaningful;
using vexa::Tidewell::test::PeakResidentBytes;
using vexa::Tidewell::test::RelayClient;
using vexa::Tidewell::test::TestRelay;

// Upper bound for every wait on the test side: relay and provider polls, log polling and gRPC
// client deadlines. The handler's own waits are bounded separately by kHandlerLimit.
constexpr std::chrono::milliseconds kWait{5000};
// Longer than the handler's own waits (2 s connect, 5 s stream, 50 ms after a half-close,
// up to 1 s to release its participant).
constexpr std::chrono::seconds kHandlerLimit{10};

// Reads the whole file through its stream buffer. A file that cannot be opened inserts nothing, so
// the result is an empty string. LogLines relies on this to give no lines before the service has
// written its log.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& PactText() {
  // The fixture pact is found through the directory of __FILE__, not the working directory that
  // SetUp changes. It is read once and kept for the whole run, because tests compare against it
  // many times.
  static const std::string text = ReadFile(fs::path(__FILE__).parent_path() / "verify_pact.json");
  return text;
}

// StringValue and NumberValue wrap a string or a double as a protobuf Value, so that configs can
// hold well-typed or deliberately ill-typed host and port entries.
Value StringValue(const std::string& text) {
  Value value;
  value.set_string_value(text);
  return value;
}

Value NumberValue(double number) {
  Value value;
  value.set_number_value(number);
  return value;
}

// A nullopt leaves the key out of the Struct entirely, which is how the tests reach the "not found
// in config" errors. Because any Value can be passed, a test can also give a host as a number or a
// port as a string.
Struct Config(const std::optional<Value>& host, const std::optional<Value>& port) {
  Struct config;
  if (host) {
    (*config.mutable_fields())["host"] = *host;
  }
  if (port) {
    (*config.mutable_fields())["port"] = *port;
  }
  return config;
}

// The port is a double because Struct numbers are doubles. This lets tests pass NaN, 65536, -1 or
// a fractional port such as 50051.9.
Struct RelayConfig(const std::string& host, double port) {
  return Config(StringValue(host), NumberValue(port));
}

// Counts whole-line equality, not substrings. "[Relay] Comparing $" therefore does not count a
// line such as "[Relay] Comparing $.payload".
std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// compare(0, n, prefix) looks at no more than prefix.size() characters of text. A text shorter
// than the prefix compares unequal and gives false. An empty prefix gives true.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Hosts the service in a working directory of its own, so that its "pluginservice.txt" is
// this test's alone, and gives it a loopback relay.
class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's mutable buffer. The
    // string then holds the name of the directory it created.
    std::string pattern = (fs::temp_directory_path() / "verification_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    workDir = pattern;
    previousDir = fs::current_path();
    // The service is built after the change of directory. Its "pluginservice.txt" then lands in
    // workDir, where LogLines reads it.
    fs::current_path(workDir);
    service = std::make_unique<PluginServiceImpl>(std::make_shared<vexa::pact::PactFFIImpl>());
  }

  void TearDown() override {
    // The service is destroyed before the directory holding its log is restored and removed.
    service.reset();
    fs::current_path(previousDir);
    fs::remove_all(workDir);
  }

  // Calls the handler directly with a null ServerContext. Failures come back in response.error()
  // with an OK status, so the status is only checked, not returned. EXPECT is used rather than
  // ASSERT because this helper returns a value.
  plugin::VerificationPreparationResponse Prepare(const std::string& key,
                                                  const std::string& pact = PactText()) {
    plugin::VerificationPreparationRequest request;
    request.set_pact(pact);
    request.set_interactionkey(key);
    plugin::VerificationPreparationResponse response;
    EXPECT_TRUE(service->PrepareInteractionForVerification(nullptr, &request, &response).ok());
    return response;
  }

  // The body that PrepareInteractionForVerification gives for `key`, as a host passes it on.
  std::string PreparedBody(const std::string& key) {
    // If preparation failed, the protobuf getters fall back to default messages and this returns
    // an empty string. Verify then sends no interaction data at all.
    return Prepare(key).interactiondata().body().content().value();
  }

  plugin::VerifyInteractionResponse Verify(const std::string& key, const Struct& config,
                                           const std::optional<std::string>& body = std::nullopt,
                                           const std::string& pact = PactText()) {
    plugin::VerifyInteractionRequest request;
    request.set_pact(pact);
    request.set_interactionkey(key);
    *request.mutable_config() = config;
    // With no body given, the test prepares first and passes on what the host would. An explicit
    // empty string, like an empty prepared body, leaves interactiondata unset. That unset case is
    // what "no interaction data" exercises.
    const std::string content = body ? *body : PreparedBody(key);
    if (!content.empty()) {
      request.mutable_interactiondata()->mutable_body()->mutable_content()->set_value(content);
    }
    plugin::VerifyInteractionResponse response;
    EXPECT_TRUE(service->VerifyInteraction(nullptr, &request, &response).ok());
    return response;
  }

  // VerifyInteraction on a thread of its own, while the test plays the provider.
  // The port defaults to the relay's.
  std::future<plugin::VerifyInteractionResponse> StartVerify(const std::string& key,
                                                             std::optional<double> port = std::nullopt) {
    // Preparation runs on the calling thread, before the provider needs to act. Only
    // VerifyInteraction runs on the new thread.
    const std::string body = PreparedBody(key);
    const Struct config = RelayConfig("127.0.0.1", port ? *port : relay.Port());
    // key, config and body are captured by value so the thread does not depend on this frame.
    // `this` is captured too, so Finish must run within the test. A future from std::async blocks
    // in its destructor until the call returns, so a failed ASSERT before Finish still waits for
    // the handler.
    return std::async(std::launch::async, [this, key, config, body] { return Verify(key, config, body); });
  }

  static plugin::VerifyInteractionResponse Finish(std::future<plugin::VerifyInteractionResponse>& pending) {
    // Bounds the wait at kHandlerLimit only as a check. If the result is not ready, get() still
    // blocks until the handler returns.
    EXPECT_EQ(pending.wait_for(kHandlerLimit), std::future_status::ready);
    return pending.get();
  }

  // Rereads the whole log on every call, so each call sees everything the service has flushed so
  // far.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(workDir / "pluginservice.txt"));
    for (std::string line; std::getline(text, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // The log file is the only sign of what the participant has read: polled, bounded.
  bool WaitForLogLine(const std::string& line, std::size_t count = 1) const {
    // Polls every 2 ms. count lets a test wait for the nth repetition of the same line, for
    // example the second answer on one topic.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (Count(LogLines(), line) < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Declared first, so it is constructed before SetUp runs and outlives the service. Each test
  // gets a fresh relay on a port of its own.
  TestRelay relay;
  fs::path workDir;
  fs::path previousDir;
  // Held by unique_ptr so TearDown can destroy it at a chosen point, before its directory goes.
  std::unique_ptr<PluginServiceImpl> service;
};

// ---------------------------------------------------------------------------------------------
// PrepareInteractionForVerification

TEST_F(VerificationTest, PrepareReturnsTheInteractionAsCompactJson) {
  const auto response = Prepare("order");

  ASSERT_TRUE(response.has_interactiondata()) << response.error();
  const plugin::Body& body = response.interactiondata().body();
  EXPECT_EQ(body.contenttype(), "application/json");
  EXPECT_EQ(body.contenttypehint(), plugin::Body::TEXT);
  // Compact, members in sorted key order rather than in the order of the pact text.
  const json interaction = json::parse(PactText())["interactions"][0];
  // nlohmann's default json keeps object members in sorted key order. Dumping the parsed
  // interaction therefore gives the compact, sorted text the body must equal.
  EXPECT_EQ(body.content().value(), interaction.dump());
  // As a worked case, "description" sorts before "key", so the sorted dump begins with the
  // description even if the pact text lists key first.
  EXPECT_TRUE(StartsWith(body.content().value(), "{\"description\":\"place an order\",\"key\":\"order\""));
  EXPECT_TRUE(response.interactiondata().metadata().empty());

  const auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  // The first entry of a fresh log is the handler's name.
  EXPECT_EQ(lines.front(), "PrepareInteractionForVerification");
  EXPECT_EQ(Count(lines, "Look for interaction key order"), 1u);
  EXPECT_EQ(Count(lines, "Interaction: {"), 1u);
}

TEST_F(VerificationTest, DuplicateKeysUseTheFirstInteraction) {
  // Two interactions share the key "dup". The description shows which of them preparation chose.
  const json prepared = json::parse(PreparedBody("dup"));
  EXPECT_EQ(prepared["description"], "first of two with one key");

  // Stops after locating the interaction: the body has no request.
  const auto response = Verify("dup", RelayConfig("127.0.0.1", 1), "{}");
  // Port 1 is never dialled here: the body "{}" has no request, so verification fails before any
  // connection.
  EXPECT_EQ(response.error(), "Expected request property in interaction data body");
  EXPECT_EQ(Count(LogLines(), "Interaction index = 1"), 1u);
}

TEST_F(VerificationTest, PrepareReportsPactsWithoutTheInteraction) {
  // A null pact, an empty object and an "interactions" that is an object all report the same
  // missing-array error.
  const std::string noArray = "Failed to parse pact json (expected array property \"interactions\")";
  // Key matching is exact and case-sensitive ("ORDER" misses "order"). A numeric key 12 does not
  // match the string "12", and an interaction without a key is passed over.
  const struct {
    std::string pact;
    std::string key;
    std::string error;
  } cases[] = {
      {"null", "order", noArray},
      {"{}", "order", noArray},
      {R"({"interactions": {"key": "order"}})", "order", noArray},
      {PactText(), "missing", "Failed to find interaction with key missing in pact"},
      {PactText(), "ORDER", "Failed to find interaction with key ORDER in pact"},
      {R"({"interactions": [{"key": 12}, {"description": "no key"}]})", "12",
       "Failed to find interaction with key 12 in pact"},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters of the pact go into the trace, so the full fixture text does
    // not flood the failure output.
    SCOPED_TRACE(c.pact.substr(0, 60) + " / " + c.key);
    const auto response = Prepare(c.key, c.pact);
    EXPECT_EQ(response.response_case(), plugin::VerificationPreparationResponse::kError);
    EXPECT_EQ(response.error(), c.error);
  }
}

TEST_F(VerificationTest, PrepareWithAPactThatIsNotJsonEndsTheCallUnknown) {
  // Through gRPC, as a host calls it: the exception leaves the handler.
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 asks for any free port. gRPC writes the chosen one into `port` once BuildAndStart
  // succeeds.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  const auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  // A real channel to the in-process server, so the status reaches the test the way it reaches a
  // host.
  const auto stub = plugin::PactPlugin::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // A pact nested deeper than any pact needs is refused the same way, at once and unlogged.
  const std::string deepPact = R"({"interactions": [{"key": "order", "x": )" + std::string(50000, '[') +
                               std::string(50000, ']') + "}]}";
  // Two inputs: text that does not parse, and a pact with 50000 nested arrays inside an
  // interaction. Both must end the call with UNKNOWN.
  for (const std::string& pact : {std::string("{not json"), deepPact}) {
    grpc::ClientContext context;
    // A deadline on each call keeps a handler that hangs from blocking the test beyond kWait.
    context.set_deadline(std::chrono::system_clock::now() + kWait);
    plugin::VerificationPreparationRequest request;
    request.set_pact(pact);
    request.set_interactionkey("order");
    plugin::VerificationPreparationResponse response;
    const grpc::Status status = stub->PrepareInteractionForVerification(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << pact.substr(0, 40);
  }
  // Shut down while `service` still exists, since the server holds only its raw pointer.
  server->Shutdown();

  // A missing log file also reads as no lines, so this holds whether or not the file was created.
  EXPECT_TRUE(LogLines().empty()) << "nothing is logged before the pact is parsed";
}

TEST_F(VerificationTest, PrepareWithADeepAndWideInteractionWritesAFewMegabytesOfLogPromptly) {
  // About 100 kB of pact, within the nesting limit; the interaction, indented, would be 50 MB.
  const json interaction = {{"key", "deep"},
                            {"request", {{"contents", {{"content", DeepAndWide(495, 50000)}}}}}};
  // The pact text is compact. Only an indented rendering of the interaction would reach the size
  // the existing comment names.
  const std::string pact = json{{"interactions", {interaction}}}.dump();

  // PeakResidentBytes is a high-water mark. The difference measures how far the call raised the
  // peak. It is only checked where kPeakMemoryIsMeaningful says the figure can be trusted.
  const std::size_t peakBefore = PeakResidentBytes();
  const auto started = std::chrono::steady_clock::now();
  const auto response = Prepare("deep", pact);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(response.has_interactiondata()) << response.error();
  EXPECT_TRUE(response.interactiondata().body().content().value() == interaction.dump());
  EXPECT_LT(took, std::chrono::seconds(5));
  if (kPeakMemoryIsMeaningful) {
    // 30u << 20 is 30 MiB, well under the size of the indented interaction.
    EXPECT_LT(PeakResidentBytes() - peakBefore, 30u << 20) << "the indented interaction was built in memory";
  }
  // 3u << 20 is 3 MiB for the whole log.
  EXPECT_LT(fs::file_size(workDir / "pluginservice.txt"), 3u << 20);
  const auto lines = LogLines();
  EXPECT_EQ(Count(lines, "Interaction: {"), 1u);
  const std::string marker = " bytes left out]";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&marker](const std::string& line) {
                            // The size check guards the subtraction: a line no longer than the
                            // marker would give an offset that wraps around. Exactly one line may
                            // end with the marker, the one where the logged interaction was cut.
                            return line.size() > marker.size() &&
                                   line.compare(line.size() - marker.size(), marker.size(), marker) == 0;
                          }),
            1);
}

// ---------------------------------------------------------------------------------------------
// VerifyInteraction: failures found before the relay is reached

TEST_F(VerificationTest, VerifyReportsFailuresBeforeConnecting) {
  const std::string orderBody = PreparedBody("order");
  // Port 1 is never reached: every case fails before the connection.
  const Struct config = RelayConfig("127.0.0.1", 1);
  // nlohmann exception texts start with "[json.exception.<kind>" and go on with position details.
  // Cases with prefixOnly compare just this prefix plus the kind.
  const std::string jsonError = "[json.exception.";
  // A valid response array, reused to build bodies that have a response but lack or mangle the
  // request.
  const std::string response = R"("response": [{"contents": {"content": {"topic": "t"}}}])";
  const struct {
    std::string what;
    std::string key;
    std::optional<std::string> body;
    std::string pact;
    Struct config;
    std::string error;
    bool prefixOnly;
  } cases[] = {
      // The engine leaves its own text empty for text that is not JSON: never an empty error.
      {"pact not JSON", "order", orderBody, "{not json", config,
       "Unknown error (failed to get error message)", false},
      // Deeper than any pact needs: refused like text that does not parse, without a crash.
      {"body nested too deep", "order", std::string(30000, '[') + std::string(30000, ']'), PactText(), config,
       jsonError + "parse_error", true},
      {"unknown key", "missing", orderBody, PactText(), config, "No interaction with key missing found",
       false},
      {"no interactions", "order", orderBody,
       R"({"consumer": {"name": "c"}, "provider": {"name": "p"}, "metadata": {"pactSpecification": {"version": "4.0"}}})",
       config, "No interaction with key order found", false},
      {"numeric key", "12", orderBody,
       R"({"consumer": {"name": "c"}, "provider": {"name": "p"}, "interactions": [{"type": "Synchronous/Messages",
           "key": 12, "description": "d", "request": {"contents": {"content": {}}}, "response": []}],
           "metadata": {"pactSpecification": {"version": "4.0"}}})",
       config, "No interaction with key 12 found", false},
      {"no interaction data", "order", "", PactText(), config, jsonError + "parse_error", true},
      {"body not an object", "order", "[]", PactText(), config,
       "Expected request property in interaction data body", false},
      {"body without request", "order", "{" + response + "}", PactText(), config,
       "Expected request property in interaction data body", false},
      {"contents not an object", "order", R"({"request": {"contents": 5}, )" + response + "}", PactText(),
       config, jsonError + "type_error", true},
      {"body without response", "order", R"({"request": {}})", PactText(), config,
       "Expected response property in interaction data body", false},
      {"empty response", "order", R"({"request": {}, "response": []})", PactText(), config,
       "Expected at least one response in interaction data body", false},
      {"response not an array", "order", R"({"request": {}, "response": {"contents": {}}})", PactText(),
       config, "Expected at least one response in interaction data body", false},
      {"not a synchronous message", "event", "{}", PactText(), config,
       "Expected request property in interaction data body", false},
      {"host and port missing", "order", orderBody, PactText(), Config(std::nullopt, std::nullopt),
       "Host string value not found in config", false},
      {"host a number", "order", orderBody, PactText(), Config(NumberValue(1), NumberValue(1)),
       "Host string value not found in config", false},
      {"port missing", "order", orderBody, PactText(), Config(StringValue("127.0.0.1"), std::nullopt),
       "Port number value not found in config", false},
      {"port a string", "order", orderBody, PactText(),
       Config(StringValue("127.0.0.1"), StringValue("50051")), "Port number value not found in config",
       false},
      {"port NaN", "order", orderBody, PactText(),
       RelayConfig("127.0.0.1", std::numeric_limits<double>::quiet_NaN()),
       "Port number value not found in config", false},
      {"port too large", "order", orderBody, PactText(), RelayConfig("127.0.0.1", 65536),
       "Port number value not found in config", false},
      {"port negative", "order", orderBody, PactText(), RelayConfig("127.0.0.1", -1),
       "Port number value not found in config", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = Verify(c.key, c.config, c.body, c.pact);
    ASSERT_EQ(result.response_case(), plugin::VerifyInteractionResponse::kError);
    if (c.prefixOnly) {
      EXPECT_TRUE(StartsWith(result.error(), c.error)) << result.error();
    } else {
      // Cases without prefixOnly pin the whole message, including the fallback text when the pact
      // engine gives none.
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // Each failure inside the guard is logged as its own entry.
  EXPECT_EQ(Count(LogLines(), "No interaction with key missing found"), 1u);
}

TEST_F(VerificationTest, VerifyLogsTheBodyRulesOfTheFirstResponse) {
  // Neither call has a host, so both fail at the config check. The body's rules are logged before
  // that check.
  Verify("order", Config(std::nullopt, std::nullopt));
  Verify("dup", Config(std::nullopt, std::nullopt));

  const auto lines = LogLines();
  // Across both calls exactly one rule path is logged, and it is the one from "order". Any other
  // "Matching rule path: " line would raise the count below.
  EXPECT_EQ(Count(lines, "Matching rule path: $.payload.id"), 1u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return StartsWith(line, "Matching rule path: "); }),
            1);
}

// ---------------------------------------------------------------------------------------------
// VerifyInteraction: the relay cannot be reached or does not answer (slow: one case per test)

TEST_F(VerificationTest, RelayThatIsNotListeningTimesOutConnecting) {
  // A relay bound and destroyed in a scope leaves a port that was just free. Connecting to it
  // should find no listener.
  int closedPort;
  {
    TestRelay gone;
    closedPort = gone.Port();
  }
  const auto start = std::chrono::steady_clock::now();
  const auto response = Verify("order", RelayConfig("127.0.0.1", closedPort));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(response.error(), "Timeout connecting to relay");
  // The bounds bracket the handler's 2 s connect wait, so a much shorter time means it gave up
  // early and a much longer one means it waited on something else.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(VerificationTest, Ipv6HostIsPutInBrackets) {
  // Port 7000 on ::1 is expected to have no listener. The log line shows the IPv6 literal is
  // bracketed before the port is appended.
  const auto response = Verify("order", RelayConfig("::1", 7000));
  EXPECT_EQ(response.error(), "Timeout connecting to relay");
  EXPECT_EQ(Count(LogLines(), "Connecting to grpc relay on [::1]:7000"), 1u);
}

TEST_F(VerificationTest, RelayThatNeverAnswersTimesOutAwaitingTheResponse) {
  // With no end on half-close and no provider, nothing ever answers. The handler must give up by
  // its own 5 s stream wait, which the 5000 to 8000 ms window brackets.
  relay.SetEndOnHalfClose(false);
  const auto start = std::chrono::steady_clock::now();
  const auto response = Verify("order", RelayConfig("127.0.0.1", relay.Port()));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(response.error(), "Timeout awaiting response orders.response");
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  const auto lines = LogLines();
  EXPECT_EQ(Count(lines, "[Relay] Timeout awaiting relay stream to finish"), 1u);
  // The handler half-closes its side exactly once, even though the stream never finishes.
  EXPECT_EQ(Count(lines, "[Relay] WriteEnd"), 1u);
  // The participant's call was ended when the handler let it go.
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
}

TEST_F(VerificationTest, TimeoutWithoutExpectedTopicNamesUnknownTopic) {
  // "no-topic" names no expected response topic, so the timeout text uses a placeholder instead of
  // a topic.
  const auto response = Verify("no-topic", RelayConfig("127.0.0.1", relay.Port()));
  EXPECT_EQ(response.error(), "Timeout awaiting response <unknown topic>");
}

TEST_F(VerificationTest, RelayEndingTheStreamBeforeAnAnswerFailsTheVerification) {
  auto pending = StartVerify("order");
  // One event means the verifier's request has reached the relay before the relay ends every call.
  ASSERT_TRUE(relay.WaitForEvents(1, kWait));
  relay.EndAll(grpc::Status(grpc::StatusCode::UNAVAILABLE, "relay going away"));

  // Ending the stream early is reported as a failed result, not an error, with no mismatches and
  // no output.
  const auto response = Finish(pending);
  ASSERT_TRUE(response.has_result()) << response.error();
  EXPECT_FALSE(response.result().success());
  EXPECT_EQ(response.result().mismatches_size(), 0);
  EXPECT_EQ(response.result().output_size(), 0);
}

TEST_F(VerificationTest, AnswerThatDoesNotDecodeFailsTheVerificationAtOnce) {
  auto pending = StartVerify("order");
  ASSERT_TRUE(relay.WaitForEvents(1, kWait));
  Message broken;
  broken.set_topic("orders.response");
  broken.set_payloadjson("\xc3\x28");  // not UTF-8: the participant cannot decode it
  const auto start = std::chrono::steady_clock::now();
  // The relay itself publishes the message, so no provider participant is needed. The clock starts
  // just before the publish.
  relay.Publish(broken);

  const auto response = Finish(pending);
  // Finishing within 1 s shows the undecodable message ended the wait at once, instead of the 5 s
  // stream timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "the verification waited for its stream timeout";
  ASSERT_TRUE(response.has_result()) << response.error();
  EXPECT_FALSE(response.result().success());
  ASSERT_EQ(response.result().output_size(), 1);
  EXPECT_EQ(response.result().output(0),
            "The relay sent a message that could not be decoded, so the relay stream was ended before the "
            "response arrived");
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
}

// ---------------------------------------------------------------------------------------------
// VerifyInteraction: the provider answers

TEST_F(VerificationTest, CorrectAnswerPasses) {
  // The provider joins before the verifier starts, so it is already a participant when the request
  // is published.
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  // A fractional port is truncated.
  auto pending = StartVerify("order", relay.Port() + 0.9);

  // Waits until the provider holds the verifier's request, then copies it before answering.
  ASSERT_TRUE(provider.WaitForMessages(1, kWait));
  const Message request = provider.Messages().at(0);
  // Matched under the type rule at $.payload.id: another number passes.
  provider.Send("orders.response", "{}", R"({"id": 42, "status": "accepted"})");
  const auto response = Finish(pending);

  ASSERT_TRUE(response.has_result()) << response.error();
  EXPECT_TRUE(response.result().success());
  EXPECT_EQ(response.result().mismatches_size(), 0);
  EXPECT_EQ(response.result().output_size(), 0);
  EXPECT_FALSE(response.result().has_responsedata());

  // The request carries the pact's request topic and its payload re-serialized compactly.
  EXPECT_EQ(request.topic(), "orders.request");
  EXPECT_EQ(request.payloadjson(), R"({"id":7})");
  // Matches a version-4 UUID: the 4 in the third group and a variant digit of 8, 9, a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // The envelope must be exactly this object, with its keys in this order, and the verifier's
  // sender id.
  const std::regex envelope("\\{\"conversationId\":\"(" + uuid + ")\",\"requestId\":\"(" + uuid +
                            ")\",\"senderId\":\"PactTidewellVerifier\"\\}");
  std::smatch ids;
  ASSERT_TRUE(std::regex_match(request.envelopejson(), ids, envelope)) << request.envelopejson();
  // The conversation id and the request id are generated separately and must differ.
  EXPECT_NE(ids[1].str(), ids[2].str());

  const auto lines = LogLines();
  EXPECT_EQ(Count(lines, "Connecting to grpc relay on " + relay.Address()), 1u);
  EXPECT_EQ(Count(lines, "[Relay] Received response orders.response (waiting for orders.response)"), 1u);
  EXPECT_EQ(Count(lines, "[Relay] Matching with 1 rules"), 1u);
  // Exact-line counts tell the bare "$" line apart from any per-path lines.
  EXPECT_EQ(Count(lines, "[Relay] Comparing $"), 1u) << "the comparison continues the prefix";
  EXPECT_EQ(Count(lines, "[Relay] Found a mismatch"), 0u);
}

TEST_F(VerificationTest, AnswerWithADeepAndWideExtraMemberPassesWithAFewMegabytesOfLog) {
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  // Members the pact does not name are not compared; logged indented, this one would be 50 MB.
  const std::string answer =
      json{{"id", 42}, {"status", "accepted"}, {"extra", DeepAndWide(495, 50000)}}.dump();
  // The peak is taken before the verification starts, so the growth includes receiving, matching
  // and logging the answer.
  const std::size_t peakBefore = PeakResidentBytes();
  auto pending = StartVerify("order");

  ASSERT_TRUE(provider.WaitForMessages(1, kWait));
  provider.Send("orders.response", "{}", answer);
  const auto response = Finish(pending);

  ASSERT_TRUE(response.has_result()) << response.error();
  EXPECT_TRUE(response.result().success());
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(PeakResidentBytes() - peakBefore, 30u << 20)
        << "the received value was built in memory, indented";
  }
  EXPECT_LT(fs::file_size(workDir / "pluginservice.txt"), 3u << 20);
  // The received value is logged once, in a cut form, under the 3 MiB file bound checked above.
  EXPECT_EQ(Count(LogLines(), "[Relay] received {"), 1u);
}

TEST_F(VerificationTest, AnswerWithAMismatchOfMegabytesIsReportedReadably) {
  // The whole mismatch would make a reply larger than the 4 MiB that a host accepts.
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  auto pending = StartVerify("order");
  ASSERT_TRUE(provider.WaitForMessages(1, kWait));
  // A status of 3,500,000 characters mismatches "accepted". Its full text would make the reply
  // larger than a host accepts.
  provider.Send("orders.response", "{}", json{{"id", 42}, {"status", std::string(3500000, 's')}}.dump());
  const auto response = Finish(pending);

  ASSERT_TRUE(response.has_result()) << response.error();
  // 512u << 10 is 524,288 bytes, so the whole reply must stay under 512 KiB.
  EXPECT_LT(response.ByteSizeLong(), 512u << 10);
  ASSERT_EQ(response.result().mismatches_size(), 1);
  const plugin::ContentMismatch& mismatch = response.result().mismatches(0).mismatch();
  EXPECT_EQ(mismatch.path(), "$.payload.status");
  EXPECT_EQ(mismatch.expected().value(), R"("accepted")");
  const std::string& actual = mismatch.actual().value();
  EXPECT_TRUE(StartsWith(actual, R"("sss)")) << actual.substr(0, 10);
  // The actual value is cut, and it ends with a count of the bytes left out.
  EXPECT_TRUE(std::regex_search(actual, std::regex(R"(s\.\.\. \[\d+ bytes left out\]$)")));
  // The mismatch text states the path, the expected value and the start of the received one,
  // separated by blank lines.
  EXPECT_TRUE(StartsWith(mismatch.mismatch(), "$.payload.status\nexpected: \"accepted\"\n\nreceived: \"sss"));
}

TEST_F(VerificationTest, MegabytesOfTrafficOnOtherTopicsAreLoggedWithinABudget) {
  // A busy shared relay: 60 MB on other topics before the answer.
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  auto pending = StartVerify("order");
  ASSERT_TRUE(provider.WaitForMessages(1, kWait));
  Message busy;
  busy.set_topic("other.topic");
  busy.set_envelopejson("{}");
  // Each message carries about 1.5 MB of payload. Forty of them make about 60 MB of other traffic.
  busy.set_payloadjson(json{{"data", std::string(1500000, 'b')}}.dump());
  for (int i = 0; i < 40; ++i) {
    // ASSERT, because a failed send would leave the counts below meaningless.
    ASSERT_TRUE(provider.Send(busy));
  }
  provider.Send("orders.response", "{}", R"({"id": 42, "status": "accepted"})");
  const auto response = Finish(pending);

  ASSERT_TRUE(response.has_result()) << response.error();
  EXPECT_TRUE(response.result().success());
  EXPECT_LT(fs::file_size(workDir / "pluginservice.txt"), 8u << 20);
  const auto lines = LogLines();
  // Some messages on other topics are logged in full, until a budget is spent.
  const std::size_t inFull =
      Count(lines, "[Relay] Received response other.topic (waiting for orders.response)");
  EXPECT_GT(inFull, 0u);
  const std::string summary =
      "[Relay] Received response other.topic: " + std::to_string(busy.ByteSizeLong()) +
      " bytes, left out of the log";
  // Each of the 40 messages appears exactly once, either in full or as a one-line size summary.
  // The summary size is the message's serialized byte count.
  EXPECT_EQ(inFull + Count(lines, summary), 40u);
  // The answer it acts on is logged in full after the budget is spent.
  EXPECT_EQ(Count(lines, "[Relay] Received response orders.response (waiting for orders.response)"), 1u);
  EXPECT_EQ(Count(lines, "[Relay] Comparing $"), 1u);
}

TEST_F(VerificationTest, RequestThatCannotBeSentIsReported) {
  // Request and response content carry only a topic and payload in the response and a payload
  // alone in the request. The test pins the resulting nlohmann out_of_range error.
  const std::string body = R"({"request": {"contents": {"content": {"payload": 1}}},
                               "response": [{"contents": {"content": {"topic": "t", "payload": 1}}}]})";
  const auto response = Verify("order", RelayConfig("127.0.0.1", relay.Port()), body);

  EXPECT_TRUE(StartsWith(response.error(), "[json.exception.out_of_range.403]")) << response.error();
  // The participant joined, sent nothing, and its call ended when the handler let it go.
  EXPECT_TRUE(relay.WaitForNoParticipants(kWait));
  // The relay recorded no events: the failure came after joining but before any write.
  EXPECT_TRUE(relay.Events().empty());
}

// One answer scenario: what the provider sends back, in order, and what the host gets.
struct AnswerCase {
  std::string name;
  std::string key;
  // Compared exactly against what the provider receives, so it is in compact form.
  std::string requestPayload;                                // the payloadJson the provider receives
  // Sent in this order, each with the envelope "{}".
  std::vector<std::pair<std::string, std::string>> answers;  // topic, payloadJson
  bool success;
  // Mismatch paths in the order the result lists them. Empty for a pass or for a failure with no
  // mismatch entries.
  std::vector<std::string> mismatchPaths;
  // Number of output lines in the result. Failures that are not content mismatches, such as a
  // payload that does not parse, report through output.
  int outputLines;
};

// Reuses the fixture's relay, service and working directory for each parameter.
class AnswerTest : public VerificationTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, JudgesTheFirstAnswerOnTheAwaitedTopic) {
  const AnswerCase& c = GetParam();
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  // The default port is the relay's, so this verifier and the provider share one relay.
  auto pending = StartVerify(c.key);

  ASSERT_TRUE(provider.WaitForMessages(1, kWait));
  EXPECT_EQ(provider.Messages().at(0).payloadjson(), c.requestPayload);
  // Answers go out back to back. Only the first on the awaited topic decides the result.
  for (const auto& [topic, payload] : c.answers) {
    provider.Send(topic, "{}", payload);
  }
  const auto response = Finish(pending);

  ASSERT_TRUE(response.has_result()) << response.error();
  const plugin::VerificationResult& result = response.result();
  EXPECT_EQ(result.success(), c.success);
  std::vector<std::string> paths;
  for (const auto& item : result.mismatches()) {
    EXPECT_TRUE(item.has_mismatch());
    paths.push_back(item.mismatch().path());
  }
  EXPECT_EQ(paths, c.mismatchPaths);
  EXPECT_EQ(result.output_size(), c.outputLines);
  // As the host decodes it: every string of a reply must be valid UTF-8.
  plugin::VerifyInteractionResponse decoded;
  // A reply with an invalid UTF-8 string would fail this reparse.
  EXPECT_TRUE(decoded.ParseFromString(response.SerializeAsString()));
}

// Names the case in test output.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// An answer that matches the "order" expectations: the right types and the expected status.
const std::string kAccepted = R"({"id": 42, "status": "accepted"})";

// The name generator makes each case's name its test name, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"WrongTypeUnderTypeRule",
                   "order",
                   R"({"id":7})",
                   {{"orders.response", R"({"id": "42", "status": "accepted"})"}},
                   false,
                   {"$.payload.id"},
                   0},
        AnswerCase{"MissingMember",
                   "order",
                   R"({"id":7})",
                   {{"orders.response", R"({"id": 7})"}},
                   false,
                   {"$.payload.status"},
                   0},
        AnswerCase{"TopicComparedCaseSensitively",
                   "order",
                   R"({"id":7})",
                   {{"Orders.Response", R"({"id": "wrong"})"}, {"orders.response", kAccepted}},
                   true,
                   {},
                   0},
        AnswerCase{"EmptyPayloadJson", "order", R"({"id":7})", {{"orders.response", ""}}, false, {}, 1},
        // The parse error quotes the lone byte it stopped at.
        AnswerCase{"PayloadWithARawNonAsciiCharacter",
                   "order",
                   R"({"id":7})",
                   {{"orders.response", "{\"total\": \xc3\xa9}"}},
                   false,
                   {},
                   1},
        AnswerCase{
            "StringPayloads", "greeting", R"("hi")", {{"greeting.response", R"("hello")"}}, true, {}, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(VerificationTest, OnlyTheFirstAnswerOnTheAwaitedTopicIsJudged) {
  // The relay keeps the verifier's call open after its half-close, so every answer reaches it.
  relay.SetEndOnHalfClose(false);
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  auto pending = StartVerify("order");
  ASSERT_TRUE(provider.WaitForMessages(1, kWait));

  provider.Send("other.topic", "{}", "{}");
  // Waits until the service has logged the other-topic message, so the half-close check below sees
  // its effect.
  ASSERT_TRUE(WaitForLogLine("[Relay] Received response other.topic (waiting for orders.response)"));
  // No event may be a half-close at this point.
  for (const auto& event : relay.Events()) {
    EXPECT_FALSE(event.halfClose) << "a message on another topic ends nothing";
  }

  // The first answer on the awaited topic has a string id, which mismatches under the type rule.
  // The second, correct one must not overturn it.
  provider.Send("orders.response", "{}", R"({"id": "first", "status": "accepted"})");
  provider.Send("orders.response", "{}", kAccepted);
  // Both awaited-topic answers must have been logged before the relay ends the call.
  ASSERT_TRUE(WaitForLogLine("[Relay] Received response orders.response (waiting for orders.response)", 2));
  // Ends every call with OK. The verifier's stream finishes and the handler returns.
  relay.EndAll(grpc::Status::OK);
  const auto response = Finish(pending);

  ASSERT_TRUE(response.has_result()) << response.error();
  EXPECT_FALSE(response.result().success());
  ASSERT_EQ(response.result().mismatches_size(), 1);
  EXPECT_EQ(response.result().mismatches(0).mismatch().path(), "$.payload.id");
  // The reported actual value is the first answer's id, quoted as JSON.
  EXPECT_EQ(response.result().mismatches(0).mismatch().actual().value(), R"("first")");
  const auto lines = LogLines();
  EXPECT_EQ(Count(lines, "[Relay] Matching with 1 rules"), 1u);
  // Matching ran once and the write side was ended once, however many answers arrived.
  EXPECT_EQ(Count(lines, "[Relay] WriteEnd"), 1u);
}

TEST_F(VerificationTest, RepeatedVerificationsEachGetTheirOwnParticipant) {
  // Run under AddressSanitizer, this shows that participants, results and engine objects of
  // finished verifications are all released.
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  // Twenty rounds on one provider, each a full verification.
  constexpr int kRounds = 20;
  std::chrono::nanoseconds total{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    auto pending = StartVerify("order");
    // The provider's message list grows by one each round, so round r waits for r + 1 messages in
    // all.
    ASSERT_TRUE(provider.WaitForMessages(static_cast<std::size_t>(round) + 1, kWait));
    provider.Send("orders.response", "{}", kAccepted);
    const auto response = Finish(pending);
    total += std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(response.has_result()) << response.error();
    EXPECT_TRUE(response.result().success());
  }
  // Records the mean time per verification in microseconds, the total divided by kRounds, in the
  // test report.
  RecordProperty(
      "mean_verification_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(total).count() / kRounds));
}

// ---------------------------------------------------------------------------------------------
// Repeated calls: the pact is logged in full once; a relay that comes back is reached at once

// The log line that stands in for a pact text logged before.
const std::regex kPactReference(
    R"(pact: <pact text of ([0-9]+) bytes, digest [0-9a-f]{16}, logged in full before>)");
// The request's interaction data value, indented as it sits in the request's debug text.
const std::regex kInteractionDataReference(
    R"( *value: <interaction data of [0-9]+ bytes, digest [0-9a-f]{16}, logged in full before>)");

TEST_F(VerificationTest, APactIsLoggedInFullOnlyTheFirstTime) {
  // Prepare, prepare and verify: three calls with one pact text, giving one full entry and two
  // references.
  Prepare("order");
  Prepare("greeting");
  plugin::VerifyInteractionRequest verify;
  verify.set_pact(PactText());
  verify.set_interactionkey("order");
  *verify.mutable_config() = RelayConfig("127.0.0.1", 1);
  // The body "{}" fails before connecting, so port 1 is never dialled.
  verify.mutable_interactiondata()->mutable_body()->mutable_content()->set_value("{}");
  plugin::VerifyInteractionResponse response;
  ASSERT_TRUE(service->VerifyInteraction(nullptr, &verify, &response).ok());

  const auto lines = LogLines();
  std::vector<std::string> references;
  std::size_t inFull = 0;
  for (const std::string& line : lines) {
    std::smatch size;
    // The captured size must equal the pact's length in bytes.
    if (std::regex_match(line, size, kPactReference)) {
      EXPECT_EQ(size[1].str(), std::to_string(PactText().size()));
      references.push_back(line);
    }
    // Counts full entries by the opening of a quoted pact field.
    inFull += StartsWith(line, "pact: \"") ? 1 : 0;
  }
  EXPECT_EQ(inFull, 1u);
  ASSERT_EQ(references.size(), 2u);
  // Both references name the same size and digest, because the pact text is the same.
  EXPECT_EQ(references[0], references[1]);

  // Apart from the pact, the request's entry is its debug text as before.
  const std::string verifyText =
      std::regex_replace(verify.DebugString(), std::regex("pact: \"[^\n]*\"\n"), references[1] + "\n");
  // Proves the pact line was found and replaced. Without this, a regex that matched nothing would
  // compare the raw debug text.
  EXPECT_NE(verifyText, verify.DebugString());
  // The logged entry is the handler's name, then the request's debug text with only the pact line
  // swapped for its reference.
  EXPECT_NE(ReadFile(workDir / "pluginservice.txt").find("VerifyInteraction\n" + verifyText + "\n"),
            std::string::npos);
  EXPECT_EQ(Count(lines, "Look for interaction key greeting"), 1u);
}

TEST_F(VerificationTest, PreparingEveryInteractionOfAPactOfMoreThanAThousandLogsItInFullOnce) {
  // More interactions than the registry of logged texts holds: each prepare adds its interaction
  // data, while every call asks for the pact again.
  constexpr int kInteractions = 1100;
  // Fails to build if kMaxTexts is raised to at least 1100.
  static_assert(kInteractions > LoggedTexts::kMaxTexts);
  json pact = json::parse(PactText());
  json& interactions = pact["interactions"];
  const json order = interactions[0];
  // Replaces the fixture's interactions with copies of "order" that differ only in their keys.
  interactions = json::array();
  for (int i = 0; i < kInteractions; ++i) {
    json interaction = order;
    interaction["key"] = "order" + std::to_string(i);
    interactions.push_back(interaction);
  }
  const std::string text = pact.dump();
  // 1100 prepares of distinct keys, each adding a different interaction text to the registry.
  for (int i = 0; i < kInteractions; ++i) {
    ASSERT_TRUE(Prepare("order" + std::to_string(i), text).has_interactiondata());
  }
  // One of the more recent ones prepared again shows by reference too.
  const std::string key = "order" + std::to_string(kInteractions / 2);
  // A 1101st call with the same pact, on a key already prepared.
  const std::string body = Prepare(key, text).interactiondata().body().content().value();

  // LoggedTextReference builds the exact reference line the service should write for this body.
  const std::string interactionReference = "Interaction: " + LoggedTextReference("interaction data", body);
  std::size_t pactsInFull = 0;
  std::size_t pactReferences = 0;
  const auto lines = LogLines();
  for (const std::string& line : lines) {
    pactsInFull += StartsWith(line, "pact: \"") ? 1 : 0;
    // 1101 calls with one pact: one full entry and 1100 references.
    pactReferences += std::regex_match(line, kPactReference) ? 1 : 0;
  }
  EXPECT_EQ(pactsInFull, 1u);
  EXPECT_EQ(pactReferences, static_cast<std::size_t>(kInteractions));
  // Each of the 1100 distinct interactions was logged in full once. The repeat shows by reference.
  EXPECT_EQ(Count(lines, "Interaction: {"), static_cast<std::size_t>(kInteractions));
  EXPECT_EQ(Count(lines, interactionReference), 1u);
}

TEST_F(VerificationTest, EveryInteractionOfAPactOfMegabytesIsVerifiedWithItsTextsLoggedOnce) {
  // 30 interactions whose requests carry 100 kB each: a pact of 3 MB, more than the cache
  // keeps within its bound. A host sends it with every call.
  json pact = json::parse(PactText());
  // The same copying as above, but each request payload also carries 100,000 characters.
  json& interactions = pact["interactions"];
  const json order = interactions[0];
  interactions = json::array();
  for (int i = 0; i < 30; ++i) {
    json interaction = order;
    interaction["key"] = "order" + std::to_string(i);
    interaction["request"]["contents"]["content"]["payload"] = {{"id", i},
                                                                {"note", std::string(100000, 'n')}};
    interactions.push_back(interaction);
  }
  const std::string text = pact.dump();
  // Asserts the pact really is over 3 MB, so the cache bound is exceeded.
  ASSERT_GT(text.size(), 3'000'000u);

  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, kWait));
  for (int i = 0; i < 30; ++i) {
    const std::string key = "order" + std::to_string(i);
    const std::string body = Prepare(key, text).interactiondata().body().content().value();
    // Captures by reference are used safely, because Finish waits for the thread before key, body
    // or text go out of scope.
    auto pending = std::async(
        std::launch::async, [&] { return Verify(key, RelayConfig("127.0.0.1", relay.Port()), body, text); });
    // The provider's messages accumulate, so round i waits for i + 1.
    ASSERT_TRUE(provider.WaitForMessages(static_cast<std::size_t>(i) + 1, kWait));
    provider.Send("orders.response", "{}", R"({"id": 42, "status": "accepted"})");
    const auto response = Finish(pending);
    ASSERT_TRUE(response.has_result()) << response.error();
    EXPECT_TRUE(response.result().success());
  }

  // The pact is logged (cut) once, then by reference; each interaction's data is logged in full
  // once, as "Interaction: ", then by reference when prepared and when handed back.
  EXPECT_LT(fs::file_size(workDir / "pluginservice.txt"), 8u << 20);
  std::size_t pactsInFull = 0;
  std::size_t pactReferences = 0;
  std::size_t dataReferences = 0;
  for (const std::string& line : LogLines()) {
    pactsInFull += StartsWith(line, "pact: \"") ? 1 : 0;
    // Reference lines are short. Skipping long lines keeps the regexes off the megabyte-sized full
    // entries, which were already counted.
    if (line.size() > 200) {
      continue;
    }
    pactReferences += std::regex_match(line, kPactReference) ? 1 : 0;
    dataReferences += std::regex_match(line, kInteractionDataReference) ? 1 : 0;
  }
  EXPECT_EQ(pactsInFull, 1u);
  // 30 prepares plus 30 verifies are 60 calls: one full pact entry and 59 references.
  EXPECT_EQ(pactReferences, 59u);
  // Two references per interaction, one when prepared and one when its data comes back in the
  // verify request, make 60.
  EXPECT_EQ(dataReferences, 60u);
}

TEST_F(VerificationTest, RelayThatComesBackAfterAFailedConnectIsReachedAtOnce) {
  const int port = relay.Port();
  // The port is released, so the first verification cannot connect and times out.
  relay.Stop();
  EXPECT_EQ(Verify("order", RelayConfig("127.0.0.1", port)).error(), "Timeout connecting to relay");

  // A new relay on the same port, reached by the same address.
  TestRelay back(port);
  RelayClient provider(back.Address());
  ASSERT_TRUE(back.WaitForParticipants(1, kWait));
  const std::string body = PreparedBody("order");
  const auto start = std::chrono::steady_clock::now();
  // The lambda captures by reference. body lives until Finish returns.
  auto pending =
      std::async(std::launch::async, [&] { return Verify("order", RelayConfig("127.0.0.1", port), body); });
  ASSERT_TRUE(provider.WaitForMessages(1, kWait));
  provider.Send("orders.response", "{}", kAccepted);
  const auto response = Finish(pending);
  // Well under the 2 s connect wait. The channel reconnects at once instead of waiting out a
  // back-off from the earlier failure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "no connection back-off";
  ASSERT_TRUE(response.has_result()) << response.error();
  EXPECT_TRUE(response.result().success());
}

}  // namespace
