// The JSON content comparison: structural matching, exact-path matching rules from the real
// Pact engine, path texts, descriptions, protocol mismatches and the log it writes.
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comparison/ContentComparison.h"
#include "comparison/HostReply.h"
#include "comparison/JsonPath.h"
#include "logging/BoundedText.h"
#include "pact/PactFFIImpl.h"
#include "support/DeepJson.h"

namespace {

using nlohmann::json;
using vexa::pact::AbstractMatchingRuleKeyValuePair;
using vexa::pact::PactFFIException;
using vexa::pact::PactFFIImpl;
using vexa::Tidewell::logging::LogLock;
using vexa::Tidewell::logging::LogStream;
using vexa::Tidewell::test::DeepAndWide;
using namespace vexa::Tidewell::comparison;
namespace logging = vexa::Tidewell::logging;

// The rule category passed to IterateMatchingRules for each fixture response in SetUpTestSuite.
constexpr int kBodyRules = 4;

// Paths in the order the comparison reported them, so one vector comparison checks both which
// nodes differ and the order they were found in.
std::vector<std::string> PathsOf(const ComparisonResult& result) {
  std::vector<std::string> paths;
  for (const auto& mismatch : result.mismatches) {
    paths.push_back(mismatch.path);
  }
  return paths;
}

// A log the test can read back.
struct CapturedLog {
  // Declared before stream, which is initialised from it: members are built in declaration order,
  // so swapping the two would build the LogStream from a pointer not yet constructed.
  std::shared_ptr<std::ostringstream> text = std::make_shared<std::ostringstream>();
  LogStream stream = text;

  std::string Read() const {
    // Holds LogLock while reading, so the read does not overlap an entry written under that lock.
    std::lock_guard<std::mutex> lock(LogLock());
    return text->str();
  }
};

// The body rules of the first response of each synchronous message in the fixture pact, by the
// interaction's description, read through the engine once for the whole suite.
class ComparisonUnderEngineRules : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. It walks the fixture's interactions through the real
  // engine and files the body rules of response 0 under each interaction's description;
  // VerifyInteraction also compares against response 0.
  static void SetUpTestSuite() {
    // Starts empty even if an earlier run of the suite (as with --gtest_repeat) left entries;
    // otherwise rules would be appended twice under one description.
    rulesByDescription.clear();
    std::ifstream file(MATCHING_RULES_PACT);
    std::stringstream text;
    text << file.rdbuf();
    // An ASSERT in a static setup only leaves SetUpTestSuite; the map then stays empty, and each
    // test fails when Rules() throws for its description.
    ASSERT_FALSE(text.str().empty()) << "missing fixture " << MATCHING_RULES_PACT;

    PactFFIImpl adapter;
    auto pact = adapter.ParsePact(text.str());
    auto interactions = adapter.IterateInteractions(*pact);
    while (void* interaction = adapter.NextInteraction(*interactions)) {
      auto message = adapter.ViewAsSynchronousMessage(interaction);
      ASSERT_TRUE(message);
      auto contents = adapter.GetResponseContents(*message, 0);
      auto iterator = adapter.IterateMatchingRules(*contents, kBodyRules);
      // operator[] creates the entry on a description's first appearance, so two interactions
      // sharing a description would pool their rules.
      MatchingRules& rules = rulesByDescription[adapter.GetSynchronousMessageDescription(*message)];
      // Entries keep the engine's order, which the rule-order test reads back through rules[0] and
      // rules[1].
      while (auto entry = adapter.NextMatchingRule(*iterator)) {
        rules.push_back(std::move(entry));
      }
    }
  }

  static void TearDownTestSuite() { rulesByDescription.clear(); }

  static const MatchingRules& Rules(const std::string& description) {
    return rulesByDescription.at(description);
  }

  PactFFIImpl adapter;
  CapturedLog log;

 private:
  // Suite-wide state shared by this fixture's tests and by RuleComparison, which derives from it;
  // a test that alters an entry must restore it.
  static inline std::map<std::string, MatchingRules> rulesByDescription;
};

// ---------------------------------------------------------------------------------------------
// Structural comparison (no rules)

struct StructuralCase {
  const char* label;
  const char* expected;
  const char* actual;
  std::vector<std::string> mismatchPaths;  // empty: a success
};

// gtest finds this overload by argument-dependent lookup and prints the case's label in failure
// output instead of the struct's raw bytes.
void PrintTo(const StructuralCase& c, std::ostream* os) { *os << c.label; }

class StructuralComparison : public ::testing::TestWithParam<StructuralCase> {};

TEST_P(StructuralComparison, FindsExactlyTheDifferences) {
  const StructuralCase& c = GetParam();
  CapturedLog log;
  const ComparisonResult result =
      CompareContent(log.stream, json::parse(c.expected), json::parse(c.actual), "payload");

  // Members are compared in key order, depth first, so awkward_keys expects the byte order: ''
  // then '2nd', '_id-2', 'a b' (space sorts before the dot), 'a.b', 'it's', 'name'.
  EXPECT_EQ(PathsOf(result), c.mismatchPaths);
  EXPECT_EQ(result.IsSuccess(), c.mismatchPaths.empty());
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.name, "payload");
  EXPECT_EQ(result.expected, json::parse(c.expected).dump());
  EXPECT_EQ(result.actual, json::parse(c.actual).dump());
  for (const auto& mismatch : result.mismatches) {
    EXPECT_TRUE(mismatch.matcherErrors.empty()) << mismatch.path;
  }
}

// Numbers compare by their JSON kind: the library parses 1 as unsigned, -0 as signed and 1.0 as a
// float, so equal values of different kinds mismatch, while 1.5 and 1.50, both floats, match.
// Strings compare byte for byte, so the precomposed and combining forms of é differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, StructuralComparison,
    ::testing::Values(
        StructuralCase{"null_expected_accepts_anything", "null", R"({"x":[1]})", {}},
        StructuralCase{"empty_objects", "{}", "{}", {}},
        StructuralCase{"extra_received_member_ignored", R"({"a":1})", R"({"a":1,"b":2})", {}},
        StructuralCase{"missing_member", R"({"a":1,"b":2})", R"({"a":1})", {"$.b"}},
        StructuralCase{"unsigned_against_float", "1", "1.0", {"$"}},
        StructuralCase{"unsigned_against_signed", "0", "-0", {"$"}},
        StructuralCase{"equal_floats_written_differently", "1.5", "1.50", {}},
        StructuralCase{"array_size_differs", "[1,2]", "[1]", {"$"}},
        StructuralCase{"array_element_differs", "[1,2]", "[1,3]", {"$[1]"}},
        StructuralCase{"nested_element_member", R"({"a":[{"b":1}]})", R"({"a":[{"b":2}]})", {"$.a[0].b"}},
        StructuralCase{"object_against_array", R"({"a":{}})", R"({"a":[]})", {"$.a"}},
        StructuralCase{"string_against_number", R"(["1"])", "[1]", {"$[0]"}},
        StructuralCase{"null_member_against_zero", R"({"a":null})", R"({"a":0})", {"$.a"}},
        StructuralCase{"booleans", "[true]", "[false]", {"$[0]"}},
        StructuralCase{"strings_byte_for_byte", R"("caf\u00e9")", R"("cafe\u0301")", {"$"}},
        StructuralCase{"members_in_key_order_depth_first",
                       R"({"b":1,"a":{"y":1,"x":1},"c":[1]})",
                       R"({"b":2,"a":{"y":2,"x":2},"c":[2]})",
                       {"$.a.x", "$.a.y", "$.b", "$.c[0]"}},
        StructuralCase{"awkward_keys",
                       R"({"name":1,"_id-2":1,"2nd":1,"a b":1,"a.b":1,"it's":1,"":1})",
                       "{}",
                       {"$['']", "$['2nd']", "$._id-2", "$['a b']", "$['a.b']", "$['it\\'s']", "$.name"}}),
    [](const ::testing::TestParamInfo<StructuralCase>& info) { return info.param.label; });

// A mismatch keeps copies of both nodes, so they compare as JSON values; a member missing from the
// received payload shows as null.
TEST(ComparisonMismatches, CarryCopiesOfBothNodesAndNullForAMissingMember) {
  CapturedLog log;
  const ComparisonResult result = CompareContent(log.stream, json::parse(R"({"a":[1,{"k":"v"}],"b":2})"),
                                                 json::parse(R"({"a":[1,{"k":"w"}]})"), "payload");

  ASSERT_EQ(PathsOf(result), (std::vector<std::string>{"$.a[1].k", "$.b"}));
  EXPECT_EQ(result.mismatches[0].expected, "v");
  EXPECT_EQ(result.mismatches[0].actual, "w");
  EXPECT_EQ(result.mismatches[1].expected, 2);
  EXPECT_TRUE(result.mismatches[1].actual.is_null());
}

// An array length difference is one mismatch at the array itself, holding both arrays; 1 and 5 are
// never compared, so no $[0] mismatch appears.
TEST(ComparisonMismatches, ArraySizeDifferenceHoldsBothArraysAndComparesNoElement) {
  CapturedLog log;
  const ComparisonResult result =
      CompareContent(log.stream, json::parse("[1,2]"), json::parse("[5]"), "payload");

  ASSERT_EQ(result.mismatches.size(), 1u);
  EXPECT_EQ(result.mismatches[0].expected, json::parse("[1,2]"));
  EXPECT_EQ(result.mismatches[0].actual, json::parse("[5]"));
}

// A received string that is not valid UTF-8 makes the comparison throw the JSON library's
// type_error, instead of giving a mismatch or a result error.
TEST(ComparisonFailures, StringThatIsNotUtf8LeavesTheComparison) {
  CapturedLog log;
  EXPECT_THROW(CompareContent(log.stream, json::parse(R"({"a":"x"})"), json{{"a", std::string("\xff\xfe")}},
                              "payload"),
               json::type_error);
}

// ---------------------------------------------------------------------------------------------
// Log lines

TEST(ComparisonLog, EmptyObjectsWriteTwoLinesContinuingTheCallersPrefix) {
  CapturedLog log;
  *log.stream << "[Relay] ";
  const ComparisonResult result = CompareContent(log.stream, json::object(), json::object(), "payload");

  EXPECT_TRUE(result.IsSuccess());
  // The comparison writes on from wherever the caller's line stands, so '[Relay] ' prefixes
  // 'Comparing $'. Each visited node writes two lines, the second ending in a space even when no
  // rule follows.
  EXPECT_EQ(log.Read(), "[Relay] Comparing $\n   Found 0 rules: \n");
}

TEST(ComparisonLog, NullExpectedValueLogsNothing) {
  CapturedLog log;
  const ComparisonResult result = CompareContent(log.stream, nullptr, json::parse("[1]"), "payload");

  EXPECT_TRUE(result.IsSuccess());
  // A null expected value accepts anything without visiting a node, so not even the root is
  // logged.
  EXPECT_EQ(log.Read(), "");
}

TEST(ComparisonLog, EveryVisitedNodeIsLoggedButNotItsDifferences) {
  CapturedLog log;
  CompareContent(log.stream, json::parse(R"({"a":[1],"b":2})"), json::parse(R"({"a":[3]})"), "payload");

  // $.a[0] is logged although 1 and 3 differ, while the missing $.b writes nothing; no line
  // reports a difference.
  EXPECT_EQ(log.Read(),
            "Comparing $\n   Found 0 rules: \n"
            "Comparing $.a\n   Found 0 rules: \n"
            "Comparing $.a[0]\n   Found 0 rules: \n");
}

TEST(ComparisonLog, LogStopsAtItsBudgetWhileTheComparisonGoesOn) {
  // Each leaf logs its path, some 280 bytes, twice over: about 12 MB in all.
  constexpr int kDepth = 90;
  const json expected = DeepAndWide(kDepth, 20000);
  json actual = expected;
  json* leaves = &actual;
  std::string leavesPath = "$";
  // Steps 90 times into element 0, reaching the innermost array and building its 271-byte path:
  // '$' followed by 90 times '[0]'.
  for (int level = 0; level < kDepth; ++level) {
    leaves = &(*leaves)[0];
    leavesPath += "[0]";
  }
  (*leaves)[1] = "first";
  (*leaves)[19999] = "last";

  CapturedLog log;
  const ComparisonResult result = CompareContent(log.stream, expected, actual, "payload");

  // Only the two altered leaves, the second and last, differ; finding the last one shows the
  // comparison ran to the end after the log stopped.
  EXPECT_EQ(PathsOf(result), (std::vector<std::string>{leavesPath + "[1]", leavesPath + "[19999]"}));
  const std::string text = log.Read();
  // The 100 bytes of slack leave room for the closing marker line.
  EXPECT_LE(text.size(), kComparisonLogBudget + 100);
  EXPECT_EQ(text.rfind("Comparing $\n   Found 0 rules: \nComparing $[0]\n", 0), 0u);
  const std::string leftOut = std::string(kComparisonLogLeftOut) + "\n";
  ASSERT_GT(text.size(), leftOut.size());
  EXPECT_EQ(text.substr(text.size() - leftOut.size()), leftOut);
  // find returning the final marker's position shows that the marker was not written earlier.
  EXPECT_EQ(text.find(kComparisonLogLeftOut), text.size() - leftOut.size()) << "written more than once";
}

// ---------------------------------------------------------------------------------------------
// Matching rules from the engine

struct RuleCase {
  const char* label;
  const char* rules;  // description of the fixture interaction that holds them
  const char* expected;
  const char* actual;
  std::vector<std::string> mismatchPaths;
  std::vector<std::size_t> matcherErrorCounts;  // per mismatch
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

class RuleComparison : public ComparisonUnderEngineRules, public ::testing::WithParamInterface<RuleCase> {};

// Uses the overload that takes the adapter and rules, with an empty name; matcherErrorCounts
// checks how many matcher texts each mismatch carries.
TEST_P(RuleComparison, AppliesRulesOnlyAtTheirExactPath) {
  const RuleCase& c = GetParam();
  const ComparisonResult result =
      CompareContent(log.stream, adapter, Rules(c.rules), json::parse(c.expected), json::parse(c.actual), "");

  EXPECT_EQ(PathsOf(result), c.mismatchPaths);
  std::vector<std::size_t> errorCounts;
  for (const auto& mismatch : result.mismatches) {
    errorCounts.push_back(mismatch.matcherErrors.size());
  }
  EXPECT_EQ(errorCounts, c.matcherErrorCounts);
}

// A rule applies only at its exact path. A wildcard path never applies. A passing rule settles its
// node and everything below, an array's size check included, and a failing rule gives one mismatch
// carrying each failed rule's text. A missing member is reported without its rule being consulted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleComparison,
    ::testing::Values(
        RuleCase{"passing_rule_hides_everything_below",
                 "type rule at $.a",
                 R"({"a":{"b":1}})",
                 R"({"a":{"c":2}})",
                 {},
                 {}},
        RuleCase{"failing_rule_gives_one_mismatch_with_its_error",
                 "type rule at $.a",
                 R"({"a":{"b":1}})",
                 R"({"a":[1]})",
                 {"$.a"},
                 {1}},
        RuleCase{"rule_does_not_reach_siblings",
                 "type rule at $.a",
                 R"({"a":1,"b":1})",
                 R"({"a":2,"b":2})",
                 {"$.b"},
                 {0}},
        RuleCase{"wildcard_path_is_never_applied",
                 "type rule at $.a[*]",
                 R"({"a":[1,2]})",
                 R"({"a":[1,3]})",
                 {"$.a[1]"},
                 {0}},
        RuleCase{"rule_at_root_alone_decides", "type rule at $", R"({"a":1})", R"({"b":"x"})", {}, {}},
        RuleCase{"rule_at_array_replaces_size_check", "type rule at $", "[1,2]", "[1]", {}, {}},
        RuleCase{"rule_for_missing_member_is_not_consulted",
                 "type rule at $.b",
                 R"({"a":1,"b":2})",
                 R"({"a":1})",
                 {"$.b"},
                 {0}},
        RuleCase{"two_failing_rules_give_one_mismatch",
                 "regex and integer rules at $.a",
                 R"({"a":"xx"})",
                 R"({"a":"abc"})",
                 {"$.a"},
                 {2}},
        RuleCase{"one_of_two_rules_failing_still_fails",
                 "regex and integer rules at $.a",
                 R"({"a":"xx"})",
                 R"({"a":"xxx"})",
                 {"$.a"},
                 {1}},
        RuleCase{"rules_at_bracketed_keys_are_selected",
                 "type rules at awkward keys",
                 R"({"a b":1,"2nd":1,"a\\b":1})",
                 R"({"a b":2,"2nd":3,"a\\b":4})",
                 {},
                 {}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.label; });

TEST_F(ComparisonUnderEngineRules, FailingRulesReportTheMatcherTextsInRuleOrderAndLogThem) {
  const MatchingRules& rules = Rules("regex and integer rules at $.a");
  ASSERT_EQ(rules.size(), 2u);
  // The expected matcher texts come straight from the engine, with the values passed as
  // JSON-encoded strings.
  const auto regexError = adapter.MatchUnderRule(rules[0]->rule, "\"xx\"", "\"abc\"", false);
  const auto integerError = adapter.MatchUnderRule(rules[1]->rule, "\"xx\"", "\"abc\"", false);
  ASSERT_TRUE(regexError && integerError);

  *log.stream << "[Relay] ";
  const ComparisonResult result = CompareContent(log.stream, adapter, rules, json::parse(R"({"a":"xx"})"),
                                                 json::parse(R"({"a":"abc"})"), "");

  ASSERT_EQ(result.mismatches.size(), 1u);
  const Mismatch& mismatch = result.mismatches[0];
  EXPECT_EQ(mismatch.path, "$.a");
  EXPECT_EQ(mismatch.expected, "xx");
  EXPECT_EQ(mismatch.actual, "abc");
  EXPECT_EQ(mismatch.matcherErrors, (std::vector<std::string>{*regexError, *integerError}));
  // Each rule is rendered four spaces in, after its node's 'Found 2 rules' line, and a count of
  // failed rules follows; the root, with no rules, still writes its two lines first.
  EXPECT_EQ(log.Read(),
            "[Relay] Comparing $\n   Found 0 rules: \n"
            "Comparing $.a\n   Found 2 rules: \n"
            "    " +
                adapter.RenderRule(rules[0]->rule) +
                "\n"
                "    " +
                adapter.RenderRule(rules[1]->rule) +
                "\n"
                "Matching rules failed: 2\n");
}

TEST_F(ComparisonUnderEngineRules, PassingRulesAreLoggedWithoutAFailureLine) {
  const MatchingRules& rules = Rules("type rule at $");
  // [1] against [2,3] passes under the type rule at the root, so nothing follows the rendered
  // rule.
  CompareContent(log.stream, adapter, rules, json::parse("[1]"), json::parse("[2,3]"), "");

  EXPECT_EQ(log.Read(), "Comparing $\n   Found 1 rules: \n    " + adapter.RenderRule(rules[0]->rule) + "\n");
}

TEST_F(ComparisonUnderEngineRules, RuleRenderedAheadIsLoggedAsRendered) {
  const MatchingRules& rules = Rules("type rule at $");
  // Rules() returns a const list, but its rules are reached through pointers and stay writable; a
  // rule whose renderedRule is set is logged with that text.
  rules[0]->renderedRule = "rendered ahead";
  CompareContent(log.stream, adapter, rules, json::parse("[1]"), json::parse("[2,3]"), "");
  // Cleared before the checks, so the shared suite rule is restored even when the expectation
  // below fails.
  rules[0]->renderedRule.clear();

  EXPECT_EQ(log.Read(), "Comparing $\n   Found 1 rules: \n    rendered ahead\n");
}

TEST_F(ComparisonUnderEngineRules, AdapterFailureLeavesTheComparisonWithoutAHalfWrittenLine) {
  MatchingRules rules;
  rules.push_back(std::make_unique<AbstractMatchingRuleKeyValuePair>());
  rules.back()->path = "$.a";  // a rule the engine cannot render

  *log.stream << "[Relay] ";
  // The engine cannot render this rule, so the adapter throws; the log keeps every whole line
  // written before the throw and nothing of the rule line.
  EXPECT_THROW(
      CompareContent(log.stream, adapter, rules, json::parse(R"({"a":1})"), json::parse(R"({"a":1})"), ""),
      PactFFIException);
  EXPECT_EQ(log.Read(),
            "[Relay] Comparing $\n   Found 0 rules: \n"
            "Comparing $.a\n   Found 1 rules: \n");
}

// ---------------------------------------------------------------------------------------------
// Path texts

TEST(ComparisonPaths, MemberSegments) {
  // A key keeps dot form only when it starts with a letter or underscore and goes on with letters,
  // digits, underscores or hyphens. Any other key, including the empty key and non-ASCII ones,
  // goes in single-quoted brackets where only a quote is escaped; backslash, newline and ] stay as
  // they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name", "$.name"},
      {"_id-2", "$._id-2"},
      {"Z9", "$.Z9"},
      {"_", "$._"},
      {"2nd", "$['2nd']"},
      {"-a", "$['-a']"},
      {"a b", "$['a b']"},
      {"a.b", "$['a.b']"},
      {"it's", "$['it\\'s']"},
      {"''", "$['\\'\\'']"},
      {"", "$['']"},
      {"a\\b", "$['a\\b']"},
      {"caf\xc3\xa9", "$['caf\xc3\xa9']"},
      {"a\nb", "$['a\nb']"},
      {"a]", "$['a]']"},
  };
  for (const auto& [key, path] : cases) {
    EXPECT_EQ(MemberPath(RootPath, key), path) << key;
  }
  EXPECT_EQ(MemberPath("$.a[0]", "b c"), "$.a[0]['b c']");
  EXPECT_EQ(ElementPath("$.a", 10), "$.a[10]");
}

TEST(ComparisonPaths, VeryLongKeysAreFormattedWithoutExhaustingTheStack) {
  const std::string identifier(200000, 'k');
  // All 200000 identifier characters keep dot form, while one trailing space moves the whole key
  // into brackets.
  EXPECT_EQ(FormatKeySegment(identifier), "." + identifier);
  const std::string spaced = identifier + " ";
  EXPECT_EQ(FormatKeySegment(spaced), "['" + spaced + "']");
}

// ---------------------------------------------------------------------------------------------
// Descriptions and protocol mismatches

ComparisonResult MissingMemberResult() {
  CapturedLog log;
  return CompareContent(log.stream, json::parse(R"({"a":1,"b":2})"), json::parse(R"({"a":1})"), "payload");
}

TEST(ComparisonDescriptions, MissingMember) {
  const ComparisonResult result = MissingMemberResult();

  EXPECT_EQ(result.Describe(false), "payload mismatched");
  // The verbose form puts the name before each mismatch's description: a path line, then
  // 'expected: 2', a blank line and 'received: null'.
  EXPECT_EQ(result.Describe(true), "payload mismatched:\npayload $.b\nexpected: 2\n\nreceived: null");
}

TEST(ComparisonDescriptions, SuccessAndFailureToCompare) {
  const ComparisonResult matched("payload", "{}", "{}");
  EXPECT_EQ(matched.Describe(false), "payload matched");
  EXPECT_EQ(matched.Describe(true), "payload matched");

  // A result built with an exception has no mismatches yet is no success; it keeps the unparsed
  // text as actual and describes itself as the name followed by the message in both forms.
  const ComparisonResult failed("payload", "{}", "not json", std::runtime_error("parse error at 1"));
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_TRUE(failed.mismatches.empty());
  EXPECT_EQ(failed.actual, "not json");
  EXPECT_EQ(failed.Describe(false), "payload parse error at 1");
  EXPECT_EQ(failed.Describe(true), "payload parse error at 1");
}

TEST(ComparisonDescriptions, MismatchShowsIndentedNodesAndMatcherErrors) {
  const Mismatch mismatch{"$.a", json::parse(R"({"x":[1]})"), "s", {"first", "second"}};

  // JSON is indented by two spaces, and matcher texts follow 'matcher errors: ' (with its trailing
  // space), one per line.
  EXPECT_EQ(mismatch.Describe(),
            "$.a\nexpected: {\n  \"x\": [\n    1\n  ]\n}\n\nreceived: \"s\""
            "\n\nmatcher errors: \nfirst\nsecond");
}

TEST(ComparisonDescriptions, VerboseFormListsEveryMismatchUnderTheName) {
  CapturedLog log;
  const ComparisonResult result = CompareContent(log.stream, json::parse("[1,2]"), json::parse("[3,4]"), "");

  // With an empty name, the verdict and each mismatch line keep the space that follows a name.
  EXPECT_EQ(result.Describe(true),
            " mismatched:\n $[0]\nexpected: 1\n\nreceived: 3\n $[1]\nexpected: 2\n\nreceived: 4");
}

TEST(ComparisonContentMismatches, AreFilledFromTheMismatch) {
  const ComparisonResult result = MissingMemberResult();
  ASSERT_EQ(result.mismatches.size(), 1u);

  io::pact::plugin::ContentMismatch message;
  // Fills in the path, both nodes as compact JSON and the mismatch's Describe() text; diff and
  // mismatchtype stay empty.
  FillContentMismatch(message, result.mismatches[0]);

  EXPECT_EQ(message.path(), "$.b");
  ASSERT_TRUE(message.has_expected() && message.has_actual());
  EXPECT_EQ(message.expected().value(), "2");
  EXPECT_EQ(message.actual().value(), "null");
  EXPECT_EQ(message.mismatch(), result.mismatches[0].Describe());
  EXPECT_EQ(message.diff(), "");
  EXPECT_EQ(message.mismatchtype(), "");
}

TEST(ComparisonContentMismatches, CarryCompactJson) {
  const Mismatch mismatch{"$", json::parse(R"({"b":[1, 2],"a":"\u00e9"})"), json::parse("[true]"), {}};
  io::pact::plugin::ContentMismatch message;
  FillContentMismatch(message, mismatch);

  // Compact output sorts members by key, drops the source's spaces and writes é as its two raw
  // UTF-8 bytes.
  EXPECT_EQ(message.expected().value(), "{\"a\":\"\xc3\xa9\",\"b\":[1,2]}");
  EXPECT_EQ(message.actual().value(), "[true]");
}

// A host decodes a reply only when each of its strings is valid UTF-8, as protobuf does here.
bool DecodesAsAString(const std::string& text) {
  io::pact::plugin::ContentMismatch message;
  message.set_path(text);
  io::pact::plugin::ContentMismatch decoded;
  // Parsing a proto3 string field checks that it is valid UTF-8, so the round trip fails for a
  // text a host could not decode.
  return decoded.ParseFromString(message.SerializeAsString());
}

TEST(ComparisonContentMismatches, KeepEachTextWithinTheReplyBoundAsValidUtf8) {
  // Two-byte characters after the description's opening "$\nexpected: \"" (13 bytes): the cut at
  // 64 kB falls inside one unless it steps back.
  std::string large;
  // 1,750,000 two-byte characters make 3.5 MB, far over the bound, so both the expected text and
  // the description are cut.
  for (int i = 0; i < 1'750'000; ++i) {
    large += "\u00e9";
  }
  const Mismatch mismatch{"$", large, json::parse("[true]"), {}};
  io::pact::plugin::ContentMismatch message;
  FillContentMismatch(message, mismatch);

  const std::regex cut(R"(\.\.\. \[\d+ bytes left out\]$)");
  for (const std::string* text : {&message.expected().value(), &message.mismatch()}) {
    EXPECT_LE(text->size(), kMaxReplyTextBytes + 40);
    EXPECT_TRUE(std::regex_search(*text, cut)) << text->substr(text->size() - 40);
  }
  EXPECT_EQ(message.path(), "$");
  EXPECT_EQ(message.actual().value(), "[true]") << "a small value is kept whole";
  // The cut stepped back to a character boundary, so the description still parses as a string.
  EXPECT_TRUE(DecodesAsAString(message.mismatch()));
  io::pact::plugin::ContentMismatch decoded;
  EXPECT_TRUE(decoded.ParseFromString(message.SerializeAsString()));
}

TEST(ReplyTexts, EscapeEveryByteThatIsNotPartOfAUtf8Character) {
  const struct {
    std::string text;
    std::string reply;
  } cases[] = {
      {"Zo\xc3\xab \xe2\x82\xac \xf0\x9d\x84\x9e", "Zo\xc3\xab \xe2\x82\xac \xf0\x9d\x84\x9e"},  // kept
      {"last read: '\xc3'", "last read: '\\xC3'"},   // lone lead byte
      {"\x80 and \xff", "\\x80 and \\xFF"},          // never in UTF-8
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong form
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xe2\x82"
       "a\xe2\x82\xac",
       "\\xE2\\x82"
       "a\xe2\x82\xac"},                            // broken off, then whole
      {"end \xf0\x9d\x84", "end \\xF0\\x9D\\x84"},  // unfinished at the end
  };
  for (const auto& [text, reply] : cases) {
    EXPECT_EQ(ReplyText(text), reply);
    EXPECT_TRUE(DecodesAsAString(ReplyText(text)));
  }

  // What the JSON library says of a payload with a raw non-ASCII character where a value belongs.
  std::string parseError;
  try {
    // Parsing throws before dump is reached, and the error quotes the bytes read so far, ending in
    // the lone first byte of é.
    json::parse("{\"a\": \xc3\xa9}").dump();
  } catch (const json::parse_error& error) {
    parseError = error.what();
  }
  ASSERT_FALSE(DecodesAsAString(parseError)) << parseError;
  EXPECT_TRUE(DecodesAsAString(ReplyText(parseError)));
  const std::string escaped = ReplyText(parseError);
  // The last five bytes are a backslash, xC3 and the closing quote: the lone byte is escaped in
  // place.
  EXPECT_EQ(escaped.substr(escaped.size() - 5), "\\xC3'") << escaped;
}

TEST(ReplyTexts, CharactersWrittenInPiecesAreKeptAndEscapesAreCutLikeText) {
  logging::BoundedText text(100, logging::InvalidUtf8::kEscaped);
  std::ostream out(&text);
  out << "\xe2"
      << "\x82"
      << "\xac"
      << ", "
      << "\xe2\x82"
      << "x"
      << "\xf0";
  // The euro sign written one byte at a time is joined and kept. The two-byte start before x is
  // escaped once x shows it broken, and a trailing lone F0 byte is escaped on Take.
  EXPECT_EQ(text.Take(), "\xe2\x82\xac, \\xE2\\x82x\\xF0");

  // The limit is 20 for 10 a's and 10 0xFF bytes: the a's take 10, two 4-byte escapes bring it to
  // 18, and a third would reach 22, so 8 input bytes are left out.
  const std::string cut = ReplyText(std::string(10, 'a') + std::string(10, '\xff'), 20);
  EXPECT_EQ(cut, "aaaaaaaaaa\\xFF\\xFF... [8 bytes left out]") << "an escape goes whole";
  EXPECT_TRUE(DecodesAsAString(cut));
}

TEST(ReplyBudgets, StopMismatchesOnceTheyHaveTakenTheBoundAndShortenLaterTexts) {
  std::vector<Mismatch> mismatches(100,
                                   Mismatch{"$.a", std::string(100'000, 'e'), std::string(100'000, 'a'), {}});
  io::pact::plugin::VerificationResult result;
  // Fill gets an entry through this for each mismatch it takes, so the result's entry count shows
  // how many were taken.
  const auto add = [&result]() -> io::pact::plugin::ContentMismatch& {
    return *result.add_mismatches()->mutable_mismatch();
  };
  ReplyBudget reply;
  const std::size_t leftOut = reply.Fill(mismatches, add);

  EXPECT_GT(result.mismatches_size(), 0);
  // Taken and left-out mismatches add up to all 100.
  EXPECT_EQ(static_cast<std::size_t>(result.mismatches_size()) + leftOut, mismatches.size());
  EXPECT_LE(result.ByteSizeLong(), kMaxReplyBytes);
  EXPECT_TRUE(reply.Spent());
  // A spent budget stays spent: a second Fill takes nothing, and later texts get the shorter
  // bound, while a short text passes unchanged.
  EXPECT_EQ(reply.Fill(mismatches, add), mismatches.size()) << "the bound holds for the whole reply";
  const std::string longText(100'000, 'x');
  EXPECT_EQ(reply.Text(longText), ReplyText(longText, kShortReplyTextBytes));
  EXPECT_EQ(reply.Text("short"), "short");

  ReplyBudget fresh;
  // A fresh budget takes three such mismatches whole and cuts texts at the ordinary reply bound.
  EXPECT_EQ(fresh.Fill(std::vector<Mismatch>(3, mismatches[0]), add), 0u);
  EXPECT_EQ(fresh.Text(longText), ReplyText(longText));
  EXPECT_EQ(LeftOutMismatches(7), "... [7 more mismatches left out]");
}

}  // namespace
