#pragma once
// Compares a received JSON value with an expected one, node by node from the root, and records
// every difference in a ComparisonResult.
//
// Each node is named by its JSON path (comparison/JsonPath.h). A matching rule applies to a node
// when the rule's path equals the node's path exactly, character for character (no wildcards);
// a node with rules is judged by the engine's matcher alone and nothing below it is compared.
// Without rules, two nodes match when they are of the same JSON kind (null, object, array,
// string, boolean, signed integer, unsigned integer, floating-point number) and:
//   - arrays have the same size and matching elements (a size difference is one mismatch),
//   - every member of the expected object matches the received one's (extra received
//     members are ignored; a missing one is a mismatch with a null received node),
//   - other values are equal.
// A null expected value accepts anything.
//
// The comparison logs each node it visits ("Comparing <path>", "   Found <n> rules: ") and the
// rules it applies, each line an entry of its own. A caller that leaves its "[Relay] " entry
// open across the call has it continued by the first line (logging/Log.h). One comparison logs
// at most kComparisonLogBudget bytes: the line that would go beyond is replaced by
// kComparisonLogLeftOut and nothing more is logged, while the comparison goes on as before.
//
// Differences are never failures. Exceptions from the engine adapter and from the JSON library
// (a string that is not valid UTF-8) pass through to the caller.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comparison/ComparisonResult.h"
#include "logging/Log.h"
#include "pact/AbstractPactFFI.h"

namespace vexa::Tidewell::comparison {

// The most one comparison writes to the log; far more than any ordinary payload needs.
constexpr std::size_t kComparisonLogBudget = std::size_t{1} << 20;
// The comparison's last line once its budget is spent.
constexpr const char* kComparisonLogLeftOut = "... the rest of this comparison's log is left out";

// The engine's matching rules, in the order in which the adapter returned them.
using MatchingRules = std::vector<std::unique_ptr<vexa::pact::AbstractMatchingRuleKeyValuePair>>;

// Compares without matching rules; never touches an engine adapter.
ComparisonResult CompareContent(const vexa::Tidewell::logging::LogStream& log, const nlohmann::json& expected,
                                const nlohmann::json& actual, const std::string& name);

// Compares under `rules`, handing each rule that applies to a node to `adapter`'s matcher.
// The rules are only read.
ComparisonResult CompareContent(const vexa::Tidewell::logging::LogStream& log,
                                vexa::pact::AbstractPactFFI& adapter, const MatchingRules& rules,
                                const nlohmann::json& expected, const nlohmann::json& actual,
                                const std::string& name);

}  // namespace vexa::Tidewell::comparison
