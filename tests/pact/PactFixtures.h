#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pact/AbstractPactFFI.h"

namespace vexa::pact::fixtures {

// The text of a pact file from this folder.
inline std::string ReadFixture(const std::string& name) {
  const std::string path = std::string(PACT_FIXTURE_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every interaction of a pact, walked with one iterator that the caller keeps alive.
struct InteractionWalk {
  std::unique_ptr<AbstractInteractionIterator> iterator;
  std::vector<void*> interactions;
};

inline InteractionWalk WalkInteractions(AbstractPactFFI& ffi, const AbstractPact& pact) {
  InteractionWalk walk{ffi.IterateInteractions(pact), {}};
  while (void* interaction = ffi.NextInteraction(*walk.iterator)) {
    walk.interactions.push_back(interaction);
  }
  return walk;
}

// One rule entry read back as plain values.
struct RuleSeen {
  std::string path;
  std::string json;
};

inline std::vector<std::unique_ptr<AbstractMatchingRuleKeyValuePair>> CollectRules(
    AbstractPactFFI& ffi, const AbstractMessageContents& contents, int category) {
  std::vector<std::unique_ptr<AbstractMatchingRuleKeyValuePair>> entries;
  const auto iterator = ffi.IterateMatchingRules(contents, category);
  while (auto entry = ffi.NextMatchingRule(*iterator)) {
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vexa::pact::fixtures
