// Pacts read once and kept between host calls: the interaction index answers exactly as the
// search from the front does, readings and their failures are kept per distinct text, and the
// cache stays within its bounds.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pact/PactFFIImpl.h"
#include "service/InteractionLookup.h"
#include "service/LoggedTexts.h"
#include "service/PactCache.h"

namespace {

using nlohmann::json;

// What a lookup gave: "at <n>", "none", or the error text.
template <class Lookup>
std::string Outcome(Lookup&& lookup) {
  // Turns a returned position and a thrown error into one comparable string, so the index and the
  // search it replaces must agree even when both throw. For example, a type error raised at the
  // element 5 becomes its error text rather than failing the test.
  try {
    const std::optional<std::size_t> position = lookup();
    return position ? "at " + std::to_string(*position) : "none";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The error a call raises; "" when it raises none.
template <class Call>
std::string ErrorOf(Call&& call) {
  // An empty string means the call returned normally. Callers check the expected error is
  // non-empty first, so a call that throws nothing cannot match.
  try {
    call();
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The search from the front that the index stands in for.
std::optional<std::size_t> SearchFromTheFront(const json& interactions, const std::string& key) {
  // The position counts every element visited, including those without the key, and the first
  // match wins. With "a" at 0 and again at 2, the answer is "at 0". Any exception from
  // InteractionHasKey passes straight out of the loop.
  std::size_t position = 0;
  for (const json& interaction : interactions) {
    if (InteractionHasKey(interaction, key)) {
      return position;
    }
    ++position;
  }
  return std::nullopt;
}

// Each case checks two pairs against each other: index.Find against the front search, and
// index.Position against FindInteractionIndex, with errors compared by their text.
TEST(InteractionIndexTest, AnswersAsTheSearchFromTheFront) {
  const struct {
    const char* interactions;
    std::vector<std::string> keys;
  } cases[] = {
      {"[]", {"a"}},
      {R"([{"key": "a"}, {"key": "b"}, {"key": "a", "n": 2}])", {"a", "b", "c", ""}},
      // The search stops with a type error at an element that is not an object, unless it
      // found the key before.
      {R"([{"key": "a"}, 5, {"key": "b"}])", {"a", "b", "c"}},
      {R"([null, {"key": "a"}])", {"a"}},
      {R"(["a"])", {"a"}},
      {R"([{"key": 1}, {"description": "no key"}, {"key": "1"}, {"key": ["1"]}])", {"1"}},
      // Keys compare byte for byte.
      {R"([{"key": "K\u00e9y"}, {"key": "k\u00e9y"}])", {"k\xc3\xa9y", "K\xc3\xa9y", "KEY"}},
  };
  for (const auto& c : cases) {
    const json interactions = json::parse(c.interactions);
    // One index is built per array and then asked for several keys, so answers for one key must
    // not disturb those for another.
    const InteractionIndex index(interactions);
    for (const std::string& key : c.keys) {
      SCOPED_TRACE(std::string(c.interactions) + " / " + key);
      const std::string expected = Outcome([&] { return SearchFromTheFront(interactions, key); });
      EXPECT_EQ(Outcome([&] { return index.Find(key); }), expected);
      // Position returns a plain size_t; both sides are wrapped in an optional the same way so
      // Outcome can format them. Only the value or the error text is compared.
      EXPECT_EQ(Outcome([&] { return std::optional<std::size_t>(index.Position(key)); }),
                Outcome([&] { return std::optional<std::size_t>(FindInteractionIndex(interactions, key)); }));
    }
  }
}

// For a value that is not an array, Position must answer or throw exactly as FindInteractionIndex
// does. Find must return no position, without throwing.
TEST(InteractionIndexTest, PositionOfValuesThatAreNoArrayIsTheSearchsAnswer) {
  for (const char* text : {"null", "{}", R"({"key": "a"})", "5", R"("a")", "true"}) {
    SCOPED_TRACE(text);
    const json interactions = json::parse(text);
    const InteractionIndex index(interactions);
    EXPECT_EQ(Outcome([&] { return std::optional<std::size_t>(index.Position("a")); }),
              Outcome([&] { return std::optional<std::size_t>(FindInteractionIndex(interactions, "a")); }));
    EXPECT_EQ(index.Find("a"), std::nullopt);
  }
}

// null and {} have no interactions member, so both read as null. A value that is neither null nor
// an object must fail with the same error nlohmann::json raises for a string subscript.
TEST(PactJsonTest, InteractionsOfOddPactsAreReadAsAMemberOfTheValue) {
  EXPECT_TRUE(PactJson("null").Interactions().is_null());
  EXPECT_TRUE(PactJson("{}").Interactions().is_null());
  EXPECT_EQ(PactJson(R"({"interactions": [1]})").Interactions(), json::array({1}));
  for (const char* pact : {"[1]", "5", R"("text")"}) {
    SCOPED_TRACE(pact);
    const PactJson parsed(pact);
    // value is non-const so that operator[] with a string key is the mutable overload. That
    // overload throws for arrays, numbers and strings, which gives the expected error text.
    json value = json::parse(pact);
    const std::string expected = ErrorOf([&] { value["interactions"]; });
    // Guards the comparisons below: if the subscript raised nothing, an equally silent PactJson
    // would pass unnoticed.
    EXPECT_NE(expected, "");
    EXPECT_EQ(ErrorOf([&] { parsed.Interactions(); }), expected);
    EXPECT_EQ(ErrorOf([&] { parsed.Find("a"); }), expected);
    EXPECT_EQ(ErrorOf([&] { parsed.Position("a"); }), expected);
  }
}

// Interactions are keyed k0 to k(n-1) in order, so key "k2" sits at position 2. Texts built with
// different counts are always distinct.
std::string Pact(int interactions) {
  json pact = {{"consumer", {{"name", "c"}}},
               {"provider", {{"name", "p"}}},
               {"interactions", json::array()},
               {"metadata", {{"pactSpecification", {{"version", "4.0"}}}}}};
  for (int n = 0; n < interactions; ++n) {
    pact["interactions"].push_back({{"type", "Synchronous/Messages"},
                                    {"key", "k" + std::to_string(n)},
                                    {"description", "d" + std::to_string(n)},
                                    {"request", {{"contents", {{"content", {{"n", n}}}}}}},
                                    {"response", json::array()}});
  }
  return pact.dump();
}

// The second Find gets a freshly built copy of the text. It must still return the same entry with
// the same Json and Engine objects, so entries are matched by content.
TEST(PactCacheTest, ReadsEachTextOnceAndKeepsItsReadings) {
  PactCache cache;
  vexa::pact::PactFFIImpl adapter;
  const std::string text = Pact(3);
  const auto first = cache.Find(text);
  const PactJson* parsed = &first->Json();
  const EnginePact* engine = &first->Engine(adapter);

  const auto again = cache.Find(std::string(text));
  EXPECT_EQ(again, first);
  EXPECT_EQ(&again->Json(), parsed);
  EXPECT_EQ(&again->Engine(adapter), engine);
  EXPECT_EQ(parsed->Position("k2"), 2u);
  EXPECT_NE(engine->Interaction(2), nullptr);
  // Pact(3) has interactions 0 to 2, so index 3 is one past the end and raises the engine's
  // iteration error.
  EXPECT_EQ(ErrorOf([&] { engine->Interaction(3); }), "Failed to iterate to interaction index 3");

  EXPECT_NE(cache.Find(Pact(2)), first);
}

// Only interaction 1 gets a body matching rule, on $.id. Interaction 0 keeps an empty response, so
// its rule list is empty but present.
TEST(PactCacheTest, BodyRulesAreCollectedOnceAndRenderedAhead) {
  json pact = json::parse(Pact(2));
  pact["interactions"][1]["response"] =
      json::array({{{"contents", {{"content", {{"id", 1}}}}},
                    {"matchingRules",
                     {{"body", {{"$.id", {{"combine", "AND"}, {"matchers", {{{"match", "type"}}}}}}}}}}}});
  PactCache cache;
  vexa::pact::PactFFIImpl adapter;
  const EnginePact& engine = cache.Find(pact.dump())->Engine(adapter);

  EXPECT_TRUE(engine.BodyRules(adapter, 0)->empty());
  const auto rules = engine.BodyRules(adapter, 1);
  // A repeated call returns the very same shared_ptr, which shows the rules are collected once and
  // then kept.
  EXPECT_EQ(engine.BodyRules(adapter, 1), rules);
  ASSERT_EQ(rules->size(), 1u);
  const auto& rule = rules->front();
  EXPECT_STREQ(rule->path, "$.id");
  EXPECT_FALSE(rule->renderedRule.empty());
  // The rendered text stored with the rule must equal what the adapter renders for that rule on
  // demand.
  EXPECT_EQ(rule->renderedRule, adapter.RenderRule(rule->rule));
  EXPECT_EQ(ErrorOf([&] { engine.BodyRules(adapter, 2); }), "Failed to iterate to interaction index 2");
}

TEST(PactCacheTest, FailedReadingsAreReportedAlikeOnEveryCall) {
  PactCache cache;
  vexa::pact::PactFFIImpl adapter;
  const auto pact = cache.Find("{not json");
  const std::string parseError = ErrorOf([&] { pact->Json(); });
  const std::string engineError = ErrorOf([&] { pact->Engine(adapter); });
  // rfind with a start of 0 only matches at the front, so this checks that the error text begins
  // with the parse error prefix.
  EXPECT_EQ(parseError.rfind("[json.exception.parse_error", 0), 0u) << parseError;
  EXPECT_EQ(engineError, "Unknown error (failed to get error message)");
  // Two further rounds show that both failures stay in the cache and are raised again with
  // identical text. Neither failure is cleared or replaced by a new reading.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(ErrorOf([&] { cache.Find("{not json")->Json(); }), parseError);
    EXPECT_EQ(ErrorOf([&] { cache.Find("{not json")->Engine(adapter); }), engineError);
  }
}

TEST(PactCacheTest, AnEntrysReferenceIsThatOfItsText) {
  PactCache cache;
  const std::string text = Pact(1);
  EXPECT_EQ(cache.Find(text)->Reference(), LoggedTextReference("pact text", text));
  EXPECT_NE(cache.Find(Pact(2))->Reference(), cache.Find(text)->Reference());
}

TEST(PactCacheTest, KeepsTheMostRecentlyUsedWithinItsBounds) {
  const std::string a = Pact(1), b = Pact(2), c = Pact(3);
  {
    // Room for two entries by count; the size bound of 1 MiB is far above these texts.
    PactCache cache(2, 1 << 20);
    const auto keptA = cache.Find(a);
    const auto droppedB = cache.Find(b);
    cache.Find(a);  // a is now used more recently than b
    // The cache now needs a third entry, so the least recently used one, b, is dropped.
    cache.Find(c);
    EXPECT_EQ(cache.Find(a), keptA);
    EXPECT_NE(cache.Find(b), droppedB);
  }
  {
    // Room for two of these texts by size, but not three.
    PactCache cache(10, a.size() + b.size());
    const auto keptB = cache.Find(b);
    const auto droppedA = cache.Find(a);
    cache.Find(b);
    // The altered copy of a has the same size as a but different text. Holding b, a and this copy
    // exceeds the bound, so a, now the least recently used, goes.
    cache.Find(a.substr(0, a.size() - 1) + " ");
    EXPECT_EQ(cache.Find(b), keptB);
    EXPECT_NE(cache.Find(a), droppedA);
  }
  {
    // A text larger than the size bound alone is kept beyond it, one such text at a time.
    PactCache cache(10, b.size() - 1);
    const auto keptB = cache.Find(b);
    const auto keptA = cache.Find(a);
    EXPECT_EQ(cache.Find(b), keptB);
    // c is also over the bound on its own, so it replaces b, the earlier oversize text. Meanwhile
    // a, the smaller text, stays.
    const auto keptC = cache.Find(c);
    EXPECT_EQ(cache.Find(c), keptC);
    EXPECT_NE(cache.Find(b), keptB);
    EXPECT_EQ(cache.Find(a), keptA);
  }
}

// Eight threads read the same 50-interaction text. Every thread must end with the same PactJson
// and EnginePact addresses, and each checks that key k<t> is at position t.
TEST(PactCacheTest, ConcurrentCallersShareOneReading) {
  PactCache cache;
  const std::string text = Pact(50);
  constexpr int kThreads = 8;
  std::vector<const PactJson*> parsed(kThreads);
  std::vector<const EnginePact*> engines(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      // Each thread reads with its own adapter, yet all must share the one engine reading.
      vexa::pact::PactFFIImpl adapter;
      const auto pact = cache.Find(text);
      parsed[t] = &pact->Json();
      engines[t] = &pact->Engine(adapter);
      EXPECT_EQ(parsed[t]->Position("k" + std::to_string(t)), static_cast<std::size_t>(t));
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(parsed[t], parsed[0]);
    EXPECT_EQ(engines[t], engines[0]);
  }
}

// Two threads ask for interaction 1's body rules at once. Both, and a later call, must receive one
// shared list.
TEST(PactCacheTest, ConcurrentCallersShareOneInteractionsBodyRules) {
  PactCache cache;
  vexa::pact::PactFFIImpl adapter;
  const EnginePact& engine = cache.Find(Pact(2))->Engine(adapter);
  std::shared_ptr<const vexa::Tidewell::comparison::MatchingRules> rules[2];
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (auto& collected : rules) {
    callers.emplace_back([&] {
      // Spinning on go releases both threads together, so their calls overlap as closely as
      // possible.
      while (!go) {
      }
      collected = engine.BodyRules(adapter, 1);
    });
  }
  go = true;
  for (auto& caller : callers) {
    caller.join();
  }
  // Asserting non-null first stops the test there, so two null results cannot pass the equality
  // check below.
  ASSERT_NE(rules[0], nullptr);
  EXPECT_EQ(rules[1], rules[0]);
  EXPECT_EQ(engine.BodyRules(adapter, 1), rules[0]);
}

}  // namespace
