#include "comparison/ContentComparison.h"

#include <optional>
#include <ostream>
#include <utility>

#include "comparison/JsonPath.h"

namespace vexa::Tidewell::comparison {

namespace {

using vexa::pact::AbstractMatchingRuleKeyValuePair;
using vexa::pact::AbstractPactFFI;
using vexa::Tidewell::logging::LogBudget;
using vexa::Tidewell::logging::LogEntry;
using vexa::Tidewell::logging::LogStream;

using SelectedRules = std::vector<const AbstractMatchingRuleKeyValuePair*>;

// What every step of one comparison shares: where it logs and how much more it may log, how it
// matches, and the result it fills. The adapter is null only when there are no rules.
struct Comparison {
  const LogStream& log;
  AbstractPactFFI* adapter;
  const MatchingRules& rules;
  ComparisonResult& result;
  LogBudget logBudget{kComparisonLogBudget, kComparisonLogLeftOut};
};

bool Logging(const Comparison& comparison) { return comparison.log && !comparison.logBudget.Spent(); }

// Writes one log line, an entry of its own, while the comparison's log budget allows it.
void LogLine(Comparison& comparison, const std::string& text) {
  if (Logging(comparison)) {
    LogEntry(*comparison.log).Within(comparison.logBudget) << text << std::endl;
  }
}

// The rules whose path is exactly `path`, in list order.
SelectedRules SelectRules(const MatchingRules& rules, const std::string& path) {
  SelectedRules selected;
  for (const auto& entry : rules) {
    if (entry && entry->path != nullptr && path == entry->path) {
      selected.push_back(entry.get());
    }
  }
  return selected;
}

void AddMismatch(Comparison& comparison, const std::string& path, const nlohmann::json& expected,
                 const nlohmann::json& actual, std::vector<std::string> matcherErrors = {}) {
  comparison.result.mismatches.push_back(Mismatch{path, expected, actual, std::move(matcherErrors)});
}

// Judges one node by its rules alone: every rule is logged first, then every rule is
// evaluated; the node yields one mismatch carrying the errors of all rules that failed.
void ApplyMatchingRules(Comparison& comparison, const nlohmann::json& expected, const nlohmann::json& actual,
                        const std::string& path, const SelectedRules& selected) {
  AbstractPactFFI& adapter = *comparison.adapter;
  for (const auto* entry : selected) {
    if (Logging(comparison)) {
      // Rules collected for reuse come rendered already: rendering is the engine's slowest call.
      const bool rendered = !entry->renderedRule.empty();
      LogLine(comparison, "    " + (rendered ? entry->renderedRule : adapter.RenderRule(entry->rule)));
    }
  }

  const std::string expectedText = expected.dump();
  const std::string actualText = actual.dump();
  std::vector<std::string> errors;
  for (const auto* entry : selected) {
    std::optional<std::string> error = adapter.MatchUnderRule(entry->rule, expectedText, actualText, false);
    if (error) {
      errors.push_back(std::move(*error));
    }
  }

  if (!errors.empty()) {
    LogLine(comparison, "Matching rules failed: " + std::to_string(errors.size()));
    AddMismatch(comparison, path, expected, actual, std::move(errors));
  }
}

void CompareJson(Comparison& comparison, const nlohmann::json& expected, const nlohmann::json& actual,
                 const std::string& path) {
  const SelectedRules selected = SelectRules(comparison.rules, path);
  LogLine(comparison, "Comparing " + path);
  LogLine(comparison, "   Found " + std::to_string(selected.size()) + " rules: ");

  if (!selected.empty()) {
    ApplyMatchingRules(comparison, expected, actual, path, selected);
    return;
  }

  if (expected.type() != actual.type()) {
    AddMismatch(comparison, path, expected, actual);
    return;
  }

  if (expected.is_array()) {
    if (expected.size() != actual.size()) {
      AddMismatch(comparison, path, expected, actual);
      return;
    }
    for (std::size_t index = 0; index < expected.size(); ++index) {
      CompareJson(comparison, expected[index], actual[index], ElementPath(path, index));
    }
    return;
  }

  if (expected.is_object()) {
    // The JSON library keeps object members sorted by key.
    for (const auto& [key, expectedMember] : expected.items()) {
      const std::string memberPath = MemberPath(path, key);
      const auto actualMember = actual.find(key);
      if (actualMember == actual.end()) {
        AddMismatch(comparison, memberPath, expectedMember, nullptr);
      } else {
        CompareJson(comparison, expectedMember, *actualMember, memberPath);
      }
    }
    return;
  }

  if (expected != actual) {
    AddMismatch(comparison, path, expected, actual);
  }
}

ComparisonResult Compare(const LogStream& log, AbstractPactFFI* adapter, const MatchingRules& rules,
                         const nlohmann::json& expected, const nlohmann::json& actual,
                         const std::string& name) {
  std::string actualText = actual.dump();
  std::string expectedText = expected.dump();
  ComparisonResult result(name, std::move(expectedText), std::move(actualText));
  if (expected.is_null()) {
    return result;
  }
  Comparison comparison{log, adapter, rules, result};
  CompareJson(comparison, expected, actual, RootPath);
  return result;
}

}  // namespace

ComparisonResult CompareContent(const LogStream& log, const nlohmann::json& expected,
                                const nlohmann::json& actual, const std::string& name) {
  const MatchingRules noRules;
  return Compare(log, nullptr, noRules, expected, actual, name);
}

ComparisonResult CompareContent(const LogStream& log, AbstractPactFFI& adapter, const MatchingRules& rules,
                                const nlohmann::json& expected, const nlohmann::json& actual,
                                const std::string& name) {
  return Compare(log, &adapter, rules, expected, actual, name);
}

}  // namespace vexa::Tidewell::comparison
