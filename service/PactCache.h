#pragma once
// The pact texts that a host sends, each read once and kept between calls. A Pact host passes
// the whole pact with every PrepareInteractionForVerification and VerifyInteraction, so reading
// it afresh in each call would make verifying all n interactions of a pact cost O(n^2). A
// CachedPact reads its text on first need, as JSON and through the engine, and keeps what
// either reading gave, failures included, so later calls answer exactly as the first did.
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "pact/AbstractPactFFI.h"
#include "service/InteractionLookup.h"

// A pact text parsed as JSON (with the nesting bound of host texts), and its interactions indexed
// by key. Read only once built, so any number of threads may use it.
class PactJson {
 public:
  // Throws the JSON library's parse error for a text that is not JSON or nests too deeply.
  explicit PactJson(const std::string& text);

  PactJson(const PactJson&) = delete;
  PactJson& operator=(const PactJson&) = delete;

  // The pact's "interactions" member, null when it has none (or the pact is null). For a pact
  // that is neither an object nor null, throws the JSON library's type error that reading a
  // member of such a value raises.
  const nlohmann::json& Interactions() const;

  // InteractionIndex::Find and InteractionIndex::Position over the interactions; they first
  // throw what Interactions() throws.
  std::optional<std::size_t> Find(const std::string& key) const;
  std::size_t Position(const std::string& key) const;

 private:
  nlohmann::json pact;
  const nlohmann::json* interactions = nullptr;
  std::exception_ptr interactionsError;
  std::unique_ptr<InteractionIndex> index;
};

// The engine's reading of a pact text: its interactions, in the order of the pact's
// "interactions" array, and their body matching rules once asked for. The engine guards each
// interaction itself, so any number of threads may use this object at once.
class EnginePact {
 public:
  // Throws the adapter's exception (the engine's error) when the engine cannot read the text.
  EnginePact(vexa::pact::AbstractPactFFI& adapter, const std::string& text);

  // The interaction at `position`, borrowed from this object. Throws the engine's error when it
  // could not list the interactions, and std::runtime_error "Failed to iterate to interaction
  // index <position>" when it has no such interaction.
  void* Interaction(std::size_t position) const;

  // CollectBodyRules of the interaction at `position`, collected through `adapter` on first need
  // and shared from then on; the rules are only read. Throws as Interaction and the adapter do.
  std::shared_ptr<const vexa::Tidewell::comparison::MatchingRules> BodyRules(
      vexa::pact::AbstractPactFFI& adapter, std::size_t position) const;

 private:
  // Holds the engine's own copies of the interactions (the model itself is not kept).
  std::unique_ptr<vexa::pact::AbstractInteractionIterator> iterator;
  std::vector<void*> interactions;
  std::exception_ptr iterationError;

  mutable std::mutex rulesMutex;
  mutable std::unordered_map<std::size_t, std::shared_ptr<const vexa::Tidewell::comparison::MatchingRules>>
      rulesByPosition;
};

// One pact text and its readings, made on first need.
class CachedPact {
 public:
  explicit CachedPact(std::string text);

  const std::string& Text() const { return text; }

  // A short stand-in for the text in the log, naming its size and a digest of it
  // (LoggedTextReference), made once so that a large text is hashed once.
  const std::string& Reference() const { return reference; }

  // The JSON reading; throws the parse error on every call when the text does not parse.
  const PactJson& Json();

  // The engine's reading, made through `adapter` on first need; throws the engine's error on
  // every call when the engine could not read the text.
  const EnginePact& Engine(vexa::pact::AbstractPactFFI& adapter);

 private:
  const std::string text;
  const std::string reference;

  std::once_flag jsonOnce;
  std::unique_ptr<PactJson> json;
  std::exception_ptr jsonError;

  std::once_flag engineOnce;
  std::unique_ptr<EnginePact> engine;
  std::exception_ptr engineError;
};

// The most recently used pact texts, bounded by count and by their total size. A pact read both
// ways keeps some 18 to 27 times its text's size (measured in the plugin's resident memory: 9 MB
// for a pact of 500 kB; 58 to 81 MB for one of 3 MB, the more the smaller its interactions), so
// the default bounds keep pacts of a few thousand interactions, in some 40 MB at most. Beyond
// them it keeps the most recent text that alone exceeds the size bound, so that verifying every
// interaction of a large pact reads it once too: at most one such reading is kept, and the host
// holds that pact in memory anyway.
class PactCache {
 public:
  static constexpr std::size_t kMaxPacts = 4;
  static constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;

  explicit PactCache(std::size_t maxPacts = kMaxPacts, std::size_t maxBytes = kMaxBytes);

  // The entry for `text`: the kept one, or a new one, kept from now on. A new text within the
  // size bound lets go of the least recently used ones beyond the bounds; a text beyond the size
  // bound takes the place of the one kept beyond it. Callers hold the entry for as long as they
  // use it. Safe to call from several threads.
  std::shared_ptr<CachedPact> Find(const std::string& text);

 private:
  const std::size_t maxPacts;
  const std::size_t maxBytes;
  std::mutex mutex;
  std::list<std::shared_ptr<CachedPact>> entries;  // most recently used first
  std::size_t bytes = 0;
  std::shared_ptr<CachedPact> oversized;  // the most recent text beyond maxBytes
};
