#include "service/InteractionLookup.h"

#include <stdexcept>

using vexa::Tidewell::comparison::MatchingRules;

namespace {
// The engine's matching-rule category of message bodies.
constexpr int kBodyRuleCategory = 4;

[[noreturn]] void ThrowNotFound(const std::string& key) {
  throw std::runtime_error("No interaction with key " + key + " found");
}
}  // namespace

bool InteractionHasKey(const nlohmann::json& interaction, const std::string& key) {
  const auto& members = interaction.get_ref<const nlohmann::json::object_t&>();
  const auto found = members.find("key");
  return found != members.end() && found->second.is_string() &&
         found->second.get_ref<const std::string&>() == key;
}

std::size_t FindInteractionIndex(const nlohmann::json& interactions, const std::string& key) {
  // size() counts null as 0, an object by its members and any other scalar as 1; at() then
  // raises the type error for everything but an array, so null and {} end as "not found".
  const std::size_t count = interactions.size();
  for (std::size_t position = 0; position < count; ++position) {
    if (InteractionHasKey(interactions.at(position), key)) {
      return position;
    }
  }
  ThrowNotFound(key);
}

InteractionIndex::InteractionIndex(const nlohmann::json& interactions) : interactions(interactions) {
  if (!interactions.is_array()) {
    return;
  }
  for (std::size_t position = 0; position < interactions.size(); ++position) {
    const nlohmann::json& interaction = interactions[position];
    if (!interaction.is_object()) {
      firstNonObject = position;
      return;
    }
    const auto key = interaction.find("key");
    if (key != interaction.end() && key->is_string()) {
      firstByKey.try_emplace(key->get<std::string>(), position);
    }
  }
}

std::optional<std::size_t> InteractionIndex::Find(const std::string& key) const {
  if (!interactions.is_array()) {
    return std::nullopt;
  }
  const auto found = firstByKey.find(key);
  if (found != firstByKey.end()) {
    return found->second;
  }
  if (firstNonObject) {
    // Raises the type error that the search from the front raises there.
    InteractionHasKey(interactions[*firstNonObject], key);
  }
  return std::nullopt;
}

std::size_t InteractionIndex::Position(const std::string& key) const {
  if (!interactions.is_array()) {
    return FindInteractionIndex(interactions, key);
  }
  const std::optional<std::size_t> position = Find(key);
  if (!position) {
    ThrowNotFound(key);
  }
  return *position;
}

MatchingRules CollectBodyRules(vexa::pact::AbstractPactFFI& adapter, void* interaction) {
  MatchingRules rules;
  const auto message = adapter.ViewAsSynchronousMessage(interaction);
  if (!message || adapter.CountResponses(*message) == 0) {
    return rules;
  }
  const auto contents = adapter.GetResponseContents(*message, 0);
  const auto iterator = adapter.IterateMatchingRules(*contents, kBodyRuleCategory);
  while (auto entry = adapter.NextMatchingRule(*iterator)) {
    try {
      entry->renderedRule = adapter.RenderRule(entry->rule);
    } catch (const std::exception&) {
      // Left to the comparison, which renders the rule itself and reports the failure.
    }
    rules.push_back(std::move(entry));
  }
  return rules;
}
