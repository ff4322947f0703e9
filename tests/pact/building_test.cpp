/*
 * Exercises the pact adapter, PactFFIImpl, against the engine it wraps. One test builds a V4
 * synchronous message with provider states, bodies and a matcher, then reads it back through the
 * pact model, interaction iteration and rule iteration. Other tests cover plugin loading failures,
 * the lifetime of plugin processes, the pending flag in saved pact files, mock servers that live
 * as long as their handle, and logging that is set up once. ScopedTempDir supplies throwaway
 * plugin, pact and log folders. RunningPlugins and WaitForExit watch plugin processes through
 * /proc and a process handle. Environment variables set by one test stay set for the whole
 * process.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "PactFixtures.h"
#include "pact/MockServerImpl.h"
#include "pact/PactFFIImpl.h"
#include "pact/PactHandleImpl.h"

namespace vexa::pact {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPactV4 = 5;       // the engine's number for Pact V4
constexpr int kRequestPart = 0;  // the engine's interaction-part numbers
constexpr int kResponsePart = 1;
constexpr int kBodyRules = 4;
constexpr int kErrorLogLevel = 1;

// A fresh directory under the system's temporary folder, removed with everything in it.
class ScopedTempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so afterwards pattern names
  // the created folder.
  ScopedTempDir() {
    std::string pattern = (fs::temp_directory_path() / "pact-adapter-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  ~ScopedTempDir() {
    // The error_code overload keeps the destructor from throwing, for example if the folder is
    // already gone.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

TEST(PactBuildingTest, BuildsSynchronousMessageWithMatchersAndReadsItBack) {
  PactFFIImpl ffi;
  const auto pact = ffi.CreatePact("PriceClient", "PriceService");
  EXPECT_TRUE(ffi.SetSpecificationVersion(*pact, kPactV4));

  const std::uint32_t interaction = ffi.AddSynchronousMessage(*pact, "a price request");
  EXPECT_TRUE(ffi.AddProviderState(interaction, "a price exists"));
  // Returns 0 when the parameters parse as JSON and non-zero when they don't.
  EXPECT_EQ(ffi.AddProviderStateWithParameters(interaction, "a currency is set", R"({"currency":"EUR"})"), 0);
  EXPECT_NE(ffi.AddProviderStateWithParameters(interaction, "broken parameters", "{not json"), 0);
  EXPECT_TRUE(ffi.SetInteractionDescription(interaction, "fetch the price"));
  ffi.SetInteractionBody(interaction, kRequestPart, "application/json",
                         R"({"topic":"prices.get","payload":{"sku":"A1"}})");
  // The response body carries a type matcher on price. Read back below, it shows the plain value
  // 9.99, plus one rule at $.payload.price.
  ffi.SetInteractionBody(
      interaction, kResponsePart, "application/json",
      R"({"topic":"prices.current","payload":{"price":{"pact:matcher:type":"type","value":9.99}}})");
  EXPECT_TRUE(ffi.MarkPending(interaction, true));

  const auto model = ffi.GetPactModel(*pact);
  EXPECT_EQ(ffi.GetConsumerName(*ffi.GetConsumer(*model)), "PriceClient");
  EXPECT_EQ(ffi.GetProviderName(*ffi.GetProvider(*model)), "PriceService");

  // walk holds the iterator alive while the interaction pointers are used.
  const auto walk = fixtures::WalkInteractions(ffi, *model);
  ASSERT_EQ(walk.interactions.size(), 1u);
  const auto message = ffi.ViewAsSynchronousMessage(walk.interactions[0]);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(ffi.GetSynchronousMessageDescription(*message), "fetch the price");
  EXPECT_EQ(json::parse(ffi.GetRequestContentsText(*message)),
            json::parse(R"({"topic":"prices.get","payload":{"sku":"A1"}})"));
  ASSERT_EQ(ffi.CountResponses(*message), 1u);
  EXPECT_EQ(json::parse(ffi.GetResponseContentsText(*message, 0)),
            json::parse(R"({"topic":"prices.current","payload":{"price":9.99}})"));

  // kBodyRules picks the rule category, and only the price matcher is found.
  const auto rules = fixtures::CollectRules(ffi, *ffi.GetResponseContents(*message, 0), kBodyRules);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_STREQ(rules[0]->path, "$.payload.price");
  EXPECT_EQ(json::parse(ffi.RenderRule(rules[0]->rule)), json::parse(R"({"match":"type"})"));
}

// The engine's text names the plugin; one of 1024 bytes or more does not fit the adapter's
// buffer and gives the fallback text.
TEST(PactBuildingTest, PluginThatDoesNotExistRaisesAndLeavesNoScope) {
  const ScopedTempDir pluginDir;  // an empty plugin folder: nothing can be found
  setenv("PACT_PLUGIN_DIR", pluginDir.path.c_str(), 1);
  const auto notFound = [](const std::string& name) {
    return "Could not load plugin - Plugin " + name +
           ":0.0.1 was not found (in $HOME/.pact/plugins or $PACT_PLUGIN_DIR)";
  };
  // The fixed text around the name is 96 bytes, so 927 + 96 = 1023; one more name byte reaches
  // 1024 and gives the fallback text.
  const std::string longest(927, 'p');  // its text takes 1023 bytes
  const std::string tooLong(928, 'p');
  ASSERT_EQ(notFound(longest).size(), 1023u);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {longest, notFound(longest)},
      {tooLong, "Unknown error (failed to get error message)"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name.size());
    PactFFIImpl ffi;
    const auto pact = ffi.CreatePact("PluginClient", "PluginService");
    try {
      ffi.LoadPlugin(*pact, name, "0.0.1");
      ADD_FAILURE() << "no exception";
    } catch (const PactFFIException& error) {
      EXPECT_EQ(error.what(), message);
    }
    // A failed load must leave the handle's pluginScope empty.
    EXPECT_FALSE(dynamic_cast<const PactHandleImpl&>(*pact).pluginScope.has_value());
  }
}

// The plugin processes that this process started and that still run.
std::vector<pid_t> RunningPlugins() {
  std::vector<pid_t> running;
  // Reads /proc/<pid>/stat for each entry. Entries that aren't processes give an empty line and no
  // parentheses, so they are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    // pid (name) state parent-pid ...
    const auto nameStart = stat.find('(');
    // rfind takes the last ')', because the name itself may contain parentheses or spaces.
    const auto nameEnd = stat.rfind(')');
    if (nameStart == std::string::npos || nameEnd == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(nameEnd + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Zombies have already ended and are only waiting to be reaped, so they don't count as
    // running.
    if (stat.substr(nameStart + 1, nameEnd - nameStart - 1) == "tidewell-plugin" && parent == getpid() &&
        state != 'Z') {
      // stol reads the leading pid and stops at the space after it.
      running.push_back(static_cast<pid_t>(std::stol(stat)));
    }
  }
  return running;
}

// Waits at most `limit` for the process to end; true when it has (or is gone already).
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  // A process handle that polls readable once the process has ended.
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // If no handle can be opened, for instance because the process is already gone, it counts as
  // ended.
  if (handle < 0) {
    return true;
  }
  pollfd ended{handle, POLLIN, 0};
  // poll returns 1 once the handle is readable, which means the process ended, and 0 on timeout.
  const int ready = poll(&ended, 1, static_cast<int>(limit.count()));
  close(handle);
  return ready == 1;
}

TEST(PactBuildingTest, LoadingAPluginAgainReleasesThePluginLoadedBefore) {
  // The plugin folder built beside the tests, linked into a plugin directory of this test's own.
  const ScopedTempDir pluginDir;
  const std::string folder = std::string("tidewell-") + TIDEWELL_PLUGIN_VERSION;
  fs::create_directory(pluginDir.path / folder);
  // Links the plugin's manifest, executable and library into this test's own plugin folder.
  for (const char* file : {"pact-plugin.json", "tidewell-plugin", "libpact_ffi.so"}) {
    fs::create_symlink(fs::path(TIDEWELL_PLUGINS_DIR) / folder / file, pluginDir.path / folder / file);
  }
  setenv("PACT_PLUGIN_DIR", pluginDir.path.c_str(), 1);
  constexpr std::chrono::seconds kWait{5};
  // Should the test fail, it leaves no plugin running.
  struct EndLeftPlugins {
    // Also runs when an ASSERT returns early, so no plugin process is left behind.
    ~EndLeftPlugins() {
      for (const pid_t left : RunningPlugins()) {
        kill(left, SIGKILL);
      }
    }
  } endLeftPlugins;

  PactFFIImpl ffi;
  auto pact = ffi.CreatePact("PluginClient", "PluginService");
  ASSERT_EQ(ffi.LoadPlugin(*pact, "tidewell", TIDEWELL_PLUGIN_VERSION), 0);
  const std::vector<pid_t> first = RunningPlugins();
  ASSERT_EQ(first.size(), 1u);

  // Loading again releases the plugin loaded before: the engine ends the process of a plugin
  // that no pact holds any more and starts a new one.
  ASSERT_EQ(ffi.LoadPlugin(*pact, "tidewell", TIDEWELL_PLUGIN_VERSION), 0);
  EXPECT_TRUE(WaitForExit(first[0], kWait)) << "the plugin loaded first is still held";
  const std::vector<pid_t> second = RunningPlugins();
  ASSERT_EQ(second.size(), 1u);

  // Dropping the last pact handle must release its plugin, so the second process has to end too.
  pact.reset();
  EXPECT_TRUE(WaitForExit(second[0], kWait)) << "the plugin outlived its pact";
}

TEST(PactBuildingTest, PendingFlagReachesThePactFile) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending);
    PactFFIImpl ffi;
    const std::string consumer = pending ? "PendingClient" : "SettledClient";
    const auto pact = ffi.CreatePact(consumer, "PendingService");
    ffi.SetSpecificationVersion(*pact, kPactV4);
    const std::uint32_t interaction = ffi.AddSynchronousMessage(*pact, "a message");
    EXPECT_TRUE(ffi.MarkPending(interaction, pending));

    // Port 0 lets the server choose its port, which is read back from MockServerImpl::port.
    const auto server = ffi.StartTransportMockServer(*pact, "127.0.0.1", 0, "http");
    const ScopedTempDir pactDir;
    ASSERT_EQ(
        ffi.SavePactFile(dynamic_cast<const MockServerImpl&>(*server).port, pactDir.path.string(), true), 0);
    // The file is named <consumer>-<provider>.json. A distinct consumer per case keeps the two
    // files apart.
    std::ifstream file(pactDir.path / (consumer + "-PendingService.json"));
    const json written = json::parse(file);
    EXPECT_EQ(written.at("interactions").at(0).at("pending"), pending);
  }
}

TEST(PactBuildingTest, MockServerLivesUntilItsHandleIsDestroyed) {
  PactFFIImpl ffi;
  const auto pact = ffi.CreatePact("HttpClient", "HttpService");
  ffi.SetSpecificationVersion(*pact, kPactV4);

  auto server = ffi.StartTransportMockServer(*pact, "127.0.0.1", 0, "http");
  const int port = dynamic_cast<const MockServerImpl&>(*server).port;
  ASSERT_GT(port, 0);
  // With no interactions defined, every request matched and the report is an empty JSON array.
  EXPECT_TRUE(ffi.AllRequestsMatched(port));
  EXPECT_EQ(json::parse(ffi.GetMismatchReport(port)), json::array());

  const ScopedTempDir pactDir;
  EXPECT_EQ(ffi.SavePactFile(port, pactDir.path.string(), true), 0);
  EXPECT_TRUE(fs::exists(pactDir.path / "HttpClient-HttpService.json"));

  // Once the handle is destroyed, the port no longer has a mock server, so the report is empty and
  // the match check fails.
  server.reset();
  EXPECT_EQ(ffi.GetMismatchReport(port), "");
  EXPECT_FALSE(ffi.AllRequestsMatched(port));
}

TEST(PactBuildingTest, MockServerWithInvalidTransportConfigurationRaises) {
  PactFFIImpl ffi;
  const auto pact = ffi.CreatePact("HttpClient", "HttpService");
  // The fifth argument is configuration that isn't valid JSON, which makes the start throw.
  EXPECT_THROW(ffi.StartTransportMockServer(*pact, "127.0.0.1", 0, "http", "{not json"), PactFFIException);
}

TEST(PactBuildingTest, PortWithoutMockServerHasNoReportAndNothingToSave) {
  PactFFIImpl ffi;
  constexpr int unusedPort = 1;
  EXPECT_EQ(ffi.GetMismatchReport(unusedPort), "");
  EXPECT_FALSE(ffi.AllRequestsMatched(unusedPort));
  // The engine reports a missing mock server with a positive code, which is returned as is.
  EXPECT_GT(ffi.SavePactFile(unusedPort, std::nullopt, false), 0);
}

TEST(PactBuildingTest, LoggingStartsOnceEvenUnderConcurrentFirstCalls) {
  // The test environment sets the variable itself: unset, it shows that logging sets it.
  unsetenv("PACT_DO_NOT_TRACK");
  const ScopedTempDir logDir;
  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();

  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      // All eight threads wait here, so their first InitLogging calls start together and race.
      start.wait();
      return PactFFIImpl().InitLogging((logDir.path / ("first-" + std::to_string(i) + ".log")).string(),
                                       kErrorLogLevel);
    }));
  }
  go.set_value();
  std::vector<int> seen;
  for (auto& result : results) {
    seen.push_back(result.get());
  }
  // Every racing call must return the same result.
  EXPECT_EQ(seen, std::vector<int>(8, seen.front()));
  EXPECT_STREQ(std::getenv("PACT_DO_NOT_TRACK"), "true");

  const fs::path later = logDir.path / "later.log";
  // A later call returns that same result and creates no file, so the logging set up first stays
  // in place.
  EXPECT_EQ(PactFFIImpl().InitLogging(later.string(), kErrorLogLevel), seen.front());
  EXPECT_FALSE(fs::exists(later));
}

}  // namespace
}  // namespace vexa::pact
