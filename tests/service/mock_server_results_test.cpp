// The mock server's results as the host reads them: every registered topic appears, each text is
// valid UTF-8, and the whole reply stays far below the 4 MiB that a host accepts, however many
// topics failed with however large an error.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comparison/HostReply.h"
#include "service/MockServerResults.h"

namespace {

using nlohmann::json;
using vexa::Tidewell::comparison::ComparisonResult;
using vexa::Tidewell::comparison::kMaxReplyBytes;
using vexa::Tidewell::comparison::kMaxReplyTextBytes;
using vexa::Tidewell::comparison::ReplyText;
using vexa::Tidewell::gRPC::MockEntry;
namespace plugin = io::pact::plugin;

using Entries = std::vector<std::pair<std::string, MockEntry>>;

// The result of a request whose payload did not parse, as the mock records it.
ComparisonResult UnreadablePayload(const std::string& payload) {
  try {
    json::parse(payload).dump();
  } catch (const json::parse_error& error) {
    return ComparisonResult("payload", "{}", payload, error);
  }
  ADD_FAILURE() << "the payload parsed";
  return ComparisonResult("payload", "{}", payload);
}

// `count` topics named "<prefix><n>", each of which received a payload that did not parse.
Entries FailedTopics(std::size_t count, const std::string& prefix, const std::string& payload) {
  const ComparisonResult failure = UnreadablePayload(payload);
  Entries entries;
  for (std::size_t n = 0; n < count; ++n) {
    entries.emplace_back(prefix + std::to_string(n),
                         MockEntry{json::object(), json::object(), true, failure});
  }
  return entries;
}

plugin::MockServerResults Fill(const Entries& entries) {
  plugin::MockServerResults results;
  FillMockServerResults(entries, *results.mutable_results());
  return results;
}

// A string with a raw line break: its parse error quotes the whole token.
std::string LargeBrokenString(std::size_t bytes) { return "\"" + std::string(bytes, 'a') + "\n\""; }

TEST(MockServerResultsTest, EveryTopicAppearsNamingItsErrorWithinTheReplyBound) {
  const struct {
    std::size_t topics;
    std::size_t errorBytes;
    std::string topicPrefix;
  } cases[] = {
      {20, 70'000, "orders."},                             // the reply takes every error in full
      {65, 70'000, "orders."},                             // 65 errors of 64 kB would make 4.3 MB
      {12'000, 2'000, "orders." + std::string(300, 't')},  // more topics than a 4 MiB pact holds
  };
  for (const auto& [topics, errorBytes, topicPrefix] : cases) {
    SCOPED_TRACE(std::to_string(topics) + " topics");
    const Entries entries = FailedTopics(topics, topicPrefix, LargeBrokenString(errorBytes));
    const plugin::MockServerResults results = Fill(entries);

    EXPECT_LE(results.ByteSizeLong(), kMaxReplyBytes + (std::size_t{64} << 10));
    plugin::MockServerResults decoded;
    EXPECT_TRUE(decoded.ParseFromString(results.SerializeAsString()));
    ASSERT_EQ(results.results_size(), static_cast<int>(topics));
    std::size_t inFull = 0;
    for (int n = 0; n < results.results_size(); ++n) {
      const plugin::MockServerResult& result = results.results(n);
      EXPECT_EQ(result.path().substr(0, 7), "orders.");
      if (result.path() == entries[static_cast<std::size_t>(n)].first) {
        EXPECT_EQ(result.error().rfind("payload [json.exception.parse_error.101] parse error", 0), 0u)
            << result.error().substr(0, 200);
      }
      if (result.error() == ReplyText(entries[static_cast<std::size_t>(n)].second.result->Describe(false))) {
        ++inFull;
      }
    }
    if (topics == 20) {
      EXPECT_EQ(inFull, topics) << "a reply that fits keeps every text as before";
      EXPECT_GE(results.results(0).error().size(), kMaxReplyTextBytes);
    } else {
      EXPECT_LT(inFull, topics);
    }
  }
}

TEST(MockServerResultsTest, ErrorsQuotingBytesThatAreNotUtf8AreEscaped) {
  Entries entries = FailedTopics(1, "raw", "{\"a\": \xc3\xa9}");
  entries.emplace_back("never", MockEntry{json::object(), json::object(), false, {}});
  entries.emplace_back("matched", MockEntry{json::object(), json::object(), true, {}});
  const plugin::MockServerResults results = Fill(entries);

  plugin::MockServerResults decoded;
  ASSERT_TRUE(decoded.ParseFromString(results.SerializeAsString()));
  ASSERT_EQ(decoded.results_size(), 3);
  const std::string& error = decoded.results(0).error();
  EXPECT_EQ(error.rfind("payload [json.exception.parse_error.101]", 0), 0u) << error;
  EXPECT_EQ(error.substr(error.size() - 5), "\\xC3'") << error;
  EXPECT_EQ(decoded.results(1).error(), "An expected request was never received");
  EXPECT_EQ(decoded.results(2).error(), "");
}

}  // namespace
