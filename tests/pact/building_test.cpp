#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "PactFixtures.h"
#include "pact/MockServerImpl.h"
#include "pact/PactFFIImpl.h"
#include "pact/PactHandleImpl.h"

namespace vexa::pact {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPactV4 = 5;  // the engine's number for Pact V4
constexpr int kRequestPart = 0;      // the engine's interaction-part numbers
constexpr int kResponsePart = 1;
constexpr int kBodyRules = 4;
constexpr int kErrorLogLevel = 1;

// A fresh directory under the system's temporary folder, removed with everything in it.
class ScopedTempDir {
public:
    ScopedTempDir() {
        std::string pattern = (fs::temp_directory_path() / "pact-adapter-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
    }
    ~ScopedTempDir() {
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
    EXPECT_EQ(ffi.AddProviderStateWithParameters(interaction, "a currency is set", R"({"currency":"EUR"})"), 0);
    EXPECT_NE(ffi.AddProviderStateWithParameters(interaction, "broken parameters", "{not json"), 0);
    EXPECT_TRUE(ffi.SetInteractionDescription(interaction, "fetch the price"));
    ffi.SetInteractionBody(interaction, kRequestPart, "application/json",
                           R"({"topic":"prices.get","payload":{"sku":"A1"}})");
    ffi.SetInteractionBody(interaction, kResponsePart, "application/json",
                           R"({"topic":"prices.current","payload":{"price":{"pact:matcher:type":"type","value":9.99}}})");
    EXPECT_TRUE(ffi.MarkPending(interaction, true));

    const auto model = ffi.GetPactModel(*pact);
    EXPECT_EQ(ffi.GetConsumerName(*ffi.GetConsumer(*model)), "PriceClient");
    EXPECT_EQ(ffi.GetProviderName(*ffi.GetProvider(*model)), "PriceService");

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

    const auto rules = fixtures::CollectRules(ffi, *ffi.GetResponseContents(*message, 0), kBodyRules);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_STREQ(rules[0]->path, "$.payload.price");
    EXPECT_EQ(json::parse(ffi.RenderRule(rules[0]->rule)), json::parse(R"({"match":"type"})"));
}

TEST(PactBuildingTest, PluginThatDoesNotExistRaisesAndLeavesNoScope) {
    const ScopedTempDir pluginDir;  // an empty plugin folder: nothing can be found
    setenv("PACT_PLUGIN_DIR", pluginDir.path.c_str(), 1);

    PactFFIImpl ffi;
    const auto pact = ffi.CreatePact("PluginClient", "PluginService");
    EXPECT_THROW(ffi.LoadPlugin(*pact, "no-such-plugin", "0.0.1"), PactFFIException);
    EXPECT_FALSE(dynamic_cast<const PactHandleImpl&>(*pact).pluginScope.has_value());
}

TEST(PactBuildingTest, MockServerLivesUntilItsHandleIsDestroyed) {
    PactFFIImpl ffi;
    const auto pact = ffi.CreatePact("HttpClient", "HttpService");
    ffi.SetSpecificationVersion(*pact, kPactV4);

    auto server = ffi.StartTransportMockServer(*pact, "127.0.0.1", 0, "http");
    const int port = dynamic_cast<const MockServerImpl&>(*server).port;
    ASSERT_GT(port, 0);
    EXPECT_TRUE(ffi.AllRequestsMatched(port));
    EXPECT_EQ(json::parse(ffi.GetMismatchReport(port)), json::array());

    const ScopedTempDir pactDir;
    EXPECT_EQ(ffi.SavePactFile(port, pactDir.path.string(), true), 0);
    EXPECT_TRUE(fs::exists(pactDir.path / "HttpClient-HttpService.json"));

    server.reset();
    EXPECT_EQ(ffi.GetMismatchReport(port), "");
    EXPECT_FALSE(ffi.AllRequestsMatched(port));
}

TEST(PactBuildingTest, MockServerWithInvalidTransportConfigurationRaises) {
    PactFFIImpl ffi;
    const auto pact = ffi.CreatePact("HttpClient", "HttpService");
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
    EXPECT_EQ(seen, std::vector<int>(8, seen.front()));
    EXPECT_STREQ(std::getenv("PACT_DO_NOT_TRACK"), "true");

    const fs::path later = logDir.path / "later.log";
    EXPECT_EQ(PactFFIImpl().InitLogging(later.string(), kErrorLogLevel), seen.front());
    EXPECT_FALSE(fs::exists(later));
}

}  // namespace
}  // namespace vexa::pact
