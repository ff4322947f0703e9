#pragma once
// Finding one interaction of a pact and reading its body matching rules, for the provider
// verification handlers.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "comparison/ContentComparison.h"
#include "pact/AbstractPactFFI.h"

// Whether an element of a pact's "interactions" has a string "key" equal to `key` (byte for
// byte). An element without "key" does not match; an element that is not an object raises the
// JSON library's type error.
bool InteractionHasKey(const nlohmann::json& interaction, const std::string& key);

// The position of the first element of `interactions` whose "key" is `key`. Throws
// std::runtime_error "No interaction with key <key> found" when there is none (also for null
// or an empty object), and the JSON library's type error for a value that is neither an array
// nor one of those.
std::size_t FindInteractionIndex(const nlohmann::json& interactions, const std::string& key);

// The first position of every key among a pact's "interactions", found in one pass, so that a
// lookup costs the same whatever the size of the pact. Its answers are exactly those of the
// search from the front above, errors included. It refers to `interactions`, which must stay
// alive and unchanged while it lives.
class InteractionIndex {
 public:
  explicit InteractionIndex(const nlohmann::json& interactions);

  InteractionIndex(const InteractionIndex&) = delete;
  InteractionIndex& operator=(const InteractionIndex&) = delete;

  // For an array: the position of the first element that InteractionHasKey matches, or nothing
  // when none does; the type error of the first element that is not an object when the search
  // reaches it. Nothing for any other value.
  std::optional<std::size_t> Find(const std::string& key) const;

  // FindInteractionIndex(interactions, key).
  std::size_t Position(const std::string& key) const;

 private:
  const nlohmann::json& interactions;
  std::unordered_map<std::string, std::size_t> firstByKey;
  // Where a search from the front stops with a type error; the index ends there.
  std::optional<std::size_t> firstNonObject;
};

// The body matching rules (engine category 4) of the first response of `interaction`, a
// borrowed interaction from the adapter's NextInteraction, in the engine's order, each with its
// renderedRule filled in (left empty should the engine fail to render it). Empty when the
// interaction is not a synchronous message or has no response. Adapter exceptions pass.
vexa::Tidewell::comparison::MatchingRules CollectBodyRules(vexa::pact::AbstractPactFFI& adapter,
                                                           void* interaction);
