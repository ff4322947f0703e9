/*
 * Makes and keeps the readings of pact texts. PactJson parses a text once and indexes its
 * interactions, and EnginePact lists the engine's interactions and collects body rules per
 * position on demand. CachedPact makes each reading at most once through std::call_once and keeps
 * a failure as an exception_ptr that every later call rethrows. PactCache hands out shared
 * CachedPact entries from a most-recently-used list bounded by count and total bytes, plus one
 * slot for a text beyond the byte bound.
 */
#include "service/PactCache.h"

#include <stdexcept>
#include <utility>

#include "relay/BoundedJson.h"
#include "service/LoggedTexts.h"

using nlohmann::json;
using vexa::Tidewell::comparison::MatchingRules;

PactJson::PactJson(const std::string& text) : pact(vexa::Tidewell::gRPC::ParseBoundedJson(text)) {
  try {
    // A null pact reads as an empty object and a missing member as null; a pact of any other
    // kind raises the JSON library's type error.
    interactions = &pact["interactions"];
  } catch (const json::type_error&) {
    // Kept rather than thrown, so the object still builds; index stays null, and every accessor
    // rethrows this before touching it.
    interactionsError = std::current_exception();
    return;
  }
  index = std::make_unique<InteractionIndex>(*interactions);
}

const json& PactJson::Interactions() const {
  if (interactionsError) {
    std::rethrow_exception(interactionsError);
  }
  return *interactions;
}

std::optional<std::size_t> PactJson::Find(const std::string& key) const {
  // Called only for its throw, before the index, which may be null, is used.
  Interactions();
  return index->Find(key);
}

std::size_t PactJson::Position(const std::string& key) const {
  Interactions();
  return index->Position(key);
}

EnginePact::EnginePact(vexa::pact::AbstractPactFFI& adapter, const std::string& text) {
  const auto model = adapter.ParsePact(text);
  try {
    iterator = adapter.IterateInteractions(*model);
    while (void* interaction = adapter.NextInteraction(*iterator)) {
      interactions.push_back(interaction);
    }
  } catch (...) {
    // Reported where the interaction is asked for, after the pact's JSON has been read.
    iterationError = std::current_exception();
  }
}

void* EnginePact::Interaction(std::size_t position) const {
  if (iterationError) {
    std::rethrow_exception(iterationError);
  }
  if (position >= interactions.size()) {
    throw std::runtime_error("Failed to iterate to interaction index " + std::to_string(position));
  }
  return interactions[position];
}

std::shared_ptr<const MatchingRules> EnginePact::BodyRules(vexa::pact::AbstractPactFFI& adapter,
                                                           std::size_t position) const {
  {
    // If two callers miss together, both collect, and try_emplace keeps whichever inserted first,
    // so both return the same rules.
    std::lock_guard<std::mutex> lock(rulesMutex);
    const auto found = rulesByPosition.find(position);
    if (found != rulesByPosition.end()) {
      return found->second;
    }
  }
  // Collected without the lock; should another caller have been quicker, its rules are kept.
  auto rules = std::make_shared<const MatchingRules>(CollectBodyRules(adapter, Interaction(position)));
  std::lock_guard<std::mutex> lock(rulesMutex);
  return rulesByPosition.try_emplace(position, std::move(rules)).first->second;
}

// Reads this->text, the member, because the parameter was moved from; text is declared before
// reference, so it is already set.
CachedPact::CachedPact(std::string text)
    : text(std::move(text)), reference(LoggedTextReference("pact text", this->text)) {}

const PactJson& CachedPact::Json() {
  std::call_once(jsonOnce, [this] {
    try {
      json = std::make_unique<PactJson>(text);
    } catch (...) {
      // Catching inside the once-callable lets call_once finish, so a failed reading is not
      // retried.
      jsonError = std::current_exception();
    }
  });
  if (jsonError) {
    std::rethrow_exception(jsonError);
  }
  return *json;
}

const EnginePact& CachedPact::Engine(vexa::pact::AbstractPactFFI& adapter) {
  std::call_once(engineOnce, [this, &adapter] {
    try {
      engine = std::make_unique<EnginePact>(adapter, text);
    } catch (...) {
      engineError = std::current_exception();
    }
  });
  if (engineError) {
    std::rethrow_exception(engineError);
  }
  return *engine;
}

PactCache::PactCache(std::size_t maxPacts, std::size_t maxBytes) : maxPacts(maxPacts), maxBytes(maxBytes) {}

std::shared_ptr<CachedPact> PactCache::Find(const std::string& text) {
  // Declared before the lock, so evicted entries are destroyed after the mutex is released.
  std::list<std::shared_ptr<CachedPact>> released;  // let go of after the lock
  std::lock_guard<std::mutex> lock(mutex);
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    if ((*entry)->Text() == text) {
      entries.splice(entries.begin(), entries, entry);
      return entries.front();
    }
  }
  if (oversized && oversized->Text() == text) {
    return oversized;
  }
  auto created = std::make_shared<CachedPact>(text);
  if (maxPacts == 0) {
    return created;
  }
  if (text.size() > maxBytes) {
    released.push_back(std::exchange(oversized, created));
    return created;
  }
  entries.push_front(created);
  bytes += text.size();
  // The new entry is at the front and within maxBytes, so eviction never reaches it: for example,
  // 1.5 MB kept plus 0.8 MB new exceeds 2 MiB and drops the oldest.
  while (entries.size() > maxPacts || bytes > maxBytes) {
    bytes -= entries.back()->Text().size();
    released.splice(released.end(), entries, std::prev(entries.end()));
  }
  return created;
}
