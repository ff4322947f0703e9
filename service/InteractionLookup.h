#pragma once
// Finding one interaction of a pact and reading its body matching rules, for the provider
// verification handlers.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "pact/AbstractPactFFI.h"
#include "comparison/ContentComparison.h"

// Whether an element of a pact's "interactions" has a string "key" equal to `key` (byte for
// byte). An element without "key" does not match; an element that is not an object raises the
// JSON library's type error.
bool InteractionHasKey(const nlohmann::json& interaction, const std::string& key);

// The position of the first element of `interactions` whose "key" is `key`. Throws
// std::runtime_error "No interaction with key <key> found" when there is none (also for null
// or an empty object), and the JSON library's type error for a value that is neither an array
// nor one of those.
std::size_t FindInteractionIndex(const nlohmann::json& interactions, const std::string& key);

// The body matching rules (engine category 4) of the first response of `interaction`, a
// borrowed interaction from the adapter's NextInteraction, in the engine's order. Empty when
// the interaction is not a synchronous message or has no response. Adapter exceptions pass.
MatchingRules CollectBodyRules(vexa::pact::AbstractPactFFI& adapter, void* interaction);
