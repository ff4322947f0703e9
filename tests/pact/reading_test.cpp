#include <gtest/gtest.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "PactFixtures.h"
#include "pact/PactFFIImpl.h"

namespace vexa::pact {
namespace {

using fixtures::CollectRules;
using fixtures::ReadFixture;
using fixtures::WalkInteractions;
using nlohmann::json;

constexpr int kBodyRules = 4;      // the engine's category number for body rules
constexpr int kMetadataRules = 7;  // the engine's category number for message metadata rules

// The mixed pact holds, in order: a synchronous message with two responses and body rules, an
// asynchronous message, an HTTP interaction and a synchronous message with one response.
class MixedPactTest : public ::testing::Test {
 protected:
  PactFFIImpl ffi;
  std::unique_ptr<AbstractPact> pact = ffi.ParsePact(ReadFixture("mixed_interactions_pact.json"));
  fixtures::InteractionWalk walk = WalkInteractions(ffi, *pact);

  std::unique_ptr<AbstractSynchronousMessage> PlaceOrder() {
    return ffi.ViewAsSynchronousMessage(walk.interactions.at(0));
  }
};

TEST_F(MixedPactTest, NamesConsumerAndProvider) {
  EXPECT_EQ(ffi.GetConsumerName(*ffi.GetConsumer(*pact)), "OrderClient");
  EXPECT_EQ(ffi.GetProviderName(*ffi.GetProvider(*pact)), "OrderService");
}

TEST_F(MixedPactTest, WalkEndsAfterLastInteractionAndViewsOnlySynchronousMessages) {
  ASSERT_EQ(walk.interactions.size(), 4u);
  EXPECT_EQ(ffi.NextInteraction(*walk.iterator), nullptr);  // stays at the end

  const std::vector<std::optional<std::string>> expected = {"place an order", std::nullopt, std::nullopt,
                                                            "cancel an order"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto message = ffi.ViewAsSynchronousMessage(walk.interactions[i]);
    ASSERT_EQ(message != nullptr, expected[i].has_value());
    if (message) {
      EXPECT_EQ(ffi.GetSynchronousMessageDescription(*message), *expected[i]);
    }
  }
}

TEST_F(MixedPactTest, ReadsRequestAndEveryResponse) {
  const auto placeOrder = PlaceOrder();
  EXPECT_EQ(json::parse(ffi.GetRequestContentsText(*placeOrder)),
            json::parse(R"({"topic":"orders.place","payload":{"item":"book","quantity":2}})"));
  ASSERT_EQ(ffi.CountResponses(*placeOrder), 2u);
  EXPECT_EQ(json::parse(ffi.GetResponseContentsText(*placeOrder, 0)),
            json::parse(R"({"topic":"orders.placed","payload":{"id":"1234","total":25.5}})"));
  EXPECT_EQ(json::parse(ffi.GetResponseContentsText(*placeOrder, 1)),
            json::parse(R"({"topic":"orders.audit","payload":{"event":"placed"}})"));
  EXPECT_THROW(ffi.GetResponseContentsText(*placeOrder, 2), PactFFIException);

  const auto cancelOrder = ffi.ViewAsSynchronousMessage(walk.interactions.at(3));
  EXPECT_EQ(ffi.CountResponses(*cancelOrder), 1u);
}

TEST_F(MixedPactTest, ViewsAsynchronousMessageAndRefusesOtherKinds) {
  const auto shipped = ffi.ViewAsMessage(walk.interactions.at(1));
  EXPECT_EQ(ffi.GetMessageDescription(*shipped), "an order was shipped");
  EXPECT_EQ(json::parse(ffi.GetMessageContents(*shipped)),
            json::parse(R"({"topic":"orders.shipped","payload":{"id":"1234"}})"));

  EXPECT_THROW(ffi.ViewAsMessage(walk.interactions.at(2)), PactFFIException);
}

TEST_F(MixedPactTest, ListsBodyRulesByPathInEngineOrder) {
  const auto contents = ffi.GetResponseContents(*PlaceOrder(), 0);
  const auto entries = CollectRules(ffi, *contents, kBodyRules);

  std::vector<std::pair<std::string, json>> seen;
  for (const auto& entry : entries) {
    seen.emplace_back(entry->path, json::parse(ffi.RenderRule(entry->rule)));
  }
  const std::vector<std::pair<std::string, json>> expected = {
      {"$.payload.id", json::parse(R"({"match":"regex","regex":"\\d+"})")},
      {"$.payload.id", json::parse(R"({"match":"type"})")},
      {"$.payload.total", json::parse(R"({"match":"type"})")},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(MixedPactTest, ContentsWithoutRulesOfTheCategoryEndAtOnce) {
  const auto placeOrder = PlaceOrder();
  EXPECT_TRUE(CollectRules(ffi, *ffi.GetResponseContents(*placeOrder, 1), kBodyRules).empty());
  EXPECT_TRUE(CollectRules(ffi, *ffi.GetResponseContents(*placeOrder, 0), kMetadataRules).empty());
}

TEST_F(MixedPactTest, ResponseIndexOutOfRangeRaises) {
  const auto placeOrder = PlaceOrder();
  for (const int index : {2, -1}) {
    SCOPED_TRACE(index);
    EXPECT_THROW(ffi.GetResponseContents(*placeOrder, index), PactFFIException);
  }
}

TEST_F(MixedPactTest, MatchesUnderRuleWithEngineMismatchText) {
  const auto placeRules = CollectRules(ffi, *ffi.GetResponseContents(*PlaceOrder(), 0), kBodyRules);
  ASSERT_EQ(placeRules.size(), 3u);
  const void* regex = placeRules[0]->rule;
  const void* type = placeRules[2]->rule;
  const auto cancelOrder = ffi.ViewAsSynchronousMessage(walk.interactions.at(3));
  const auto cancelRules = CollectRules(ffi, *ffi.GetResponseContents(*cancelOrder, 0), kBodyRules);
  ASSERT_EQ(cancelRules.size(), 1u);
  const void* atLeastTwo = cancelRules[0]->rule;

  const struct {
    const char* what;
    const void* rule;
    std::string expected;
    std::string actual;
    bool cascaded;
    std::optional<std::string> mismatchMentions;  // empty: the values match
  } cases[] = {
      {"regex matches", regex, R"("1234")", R"("98765")", false, std::nullopt},
      {"type matches", type, "25.5", "3.25", false, std::nullopt},
      {"regex fails", regex, R"("1234")", R"("abc")", false, "abc"},
      {"type fails", type, "25.5", R"("cheap")", false, "cheap"},
      // Texts that are not JSON are a mismatch the engine describes, never an exception.
      {"actual not JSON", type, "25.5", "{oops", false, ""},
      {"too few items", atLeastTwo, "[1,2]", "[1]", false, "at least 2"},
      // A rule cascaded from a parent node leaves the item count alone.
      {"too few items, cascaded", atLeastTwo, "[1,2]", "[1]", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto mismatch = ffi.MatchUnderRule(c.rule, c.expected, c.actual, c.cascaded);
    ASSERT_EQ(mismatch.has_value(), c.mismatchMentions.has_value()) << mismatch.value_or("");
    if (mismatch) {
      EXPECT_FALSE(mismatch->empty());
      EXPECT_NE(mismatch->find(*c.mismatchMentions), std::string::npos) << *mismatch;
    }
  }
}

// Bytes the C heap holds for the program, the engine's allocations included.
std::size_t HeapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The engine hands over each mismatch text for the caller to release. A text that is kept would
// make the heap grow by its size on every call. (Under AddressSanitizer the C heap is the
// sanitizer's and this measure stays flat: the check only bites in a plain build.)
TEST_F(MixedPactTest, MismatchTextIsReleased) {
  const auto entries = CollectRules(ffi, *ffi.GetResponseContents(*PlaceOrder(), 0), kBodyRules);
  const void* regex = entries.at(0)->rule;
  const std::string bigActual = "\"" + std::string(64 * 1024, 'x') + "\"";
  ASSERT_TRUE(ffi.MatchUnderRule(regex, R"("1")", bigActual, false).has_value());  // warm-up

  const std::size_t before = HeapInUse();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ffi.MatchUnderRule(regex, R"("1")", bigActual, false).has_value());
  }
  const std::size_t after = HeapInUse();
  EXPECT_LT(after, before + 64 * 1024) << "mismatch texts are kept";
}

// Handles may be released in any order: every handle keeps alive what it reads from.
TEST_F(MixedPactTest, HandlesStayUsableAfterTheirSourcesAreReleased) {
  auto placeOrder = PlaceOrder();
  auto contents = ffi.GetResponseContents(*placeOrder, 0);

  // The synchronous-message view is a copy of its own: the walk and the pact may go first.
  walk = {};
  pact.reset();
  EXPECT_EQ(ffi.GetSynchronousMessageDescription(*placeOrder), "place an order");

  // Contents live inside their message; the contents handle keeps the message alive.
  placeOrder.reset();
  auto iterator = ffi.IterateMatchingRules(*contents, kBodyRules);

  // The rule iterator holds its own copy of the rules, and each entry owns its path and rule.
  contents.reset();
  auto entry = ffi.NextMatchingRule(*iterator);
  ASSERT_NE(entry, nullptr);
  iterator.reset();
  EXPECT_STREQ(entry->path, "$.payload.id");
  EXPECT_EQ(json::parse(ffi.RenderRule(entry->rule)), json::parse(R"({"match":"regex","regex":"\\d+"})"));
  EXPECT_EQ(ffi.MatchUnderRule(entry->rule, R"("1")", R"("2")", false), std::nullopt);
}

TEST(PactParsingTest, PactWithoutInteractionsEndsTheWalkAtOnce) {
  PactFFIImpl ffi;
  const auto pact = ffi.ParsePact(ReadFixture("empty_pact.json"));
  const auto iterator = ffi.IterateInteractions(*pact);
  EXPECT_EQ(ffi.NextInteraction(*iterator), nullptr);
}

// The exception carries the engine's text; where the engine leaves it empty (text that is not
// JSON, nesting deeper than its parser takes) the adapter's fallback text stands in for it.
TEST(PactParsingTest, TextThatIsNotAPactRaisesWithTheEngineText) {
  PactFFIImpl ffi;
  const std::string unknown = "Unknown error (failed to get error message)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2]", "Failed to parse Pact JSON from source '<FFI>' - it is not a valid pact file"},
      {"this is not JSON", unknown},
      {"{\"interactions\": ", unknown},
      {"", unknown},
      {"{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}", unknown},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      ffi.ParsePact(text);
      ADD_FAILURE() << "no exception";
    } catch (const PactFFIException& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

}  // namespace
}  // namespace vexa::pact
