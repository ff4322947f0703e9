#pragma once
// The large texts that hosts send again and again, logged in full only once. A Pact host passes
// the whole pact with every call, and hands the interaction data that the plugin prepared back
// with its verification; after the first time such a text is logged as a short reference that
// names its size and a digest of it.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

// The stand-in for `text` in the log once it has been logged in full:
// "<<kind> of <n> bytes, digest <16 hex digits>, logged in full before>".
std::string LoggedTextReference(std::string_view kind, std::string_view text);

// The texts logged in full so far, by their references. It remembers the most recent kMaxTexts,
// so it stays small whatever the plugin is sent. Safe to use from several threads.
class LoggedTexts {
 public:
  static constexpr std::size_t kMaxTexts = 1024;

  // True when `reference` was not logged before: the caller logs the text in full. It counts as
  // logged from now on.
  bool Add(const std::string& reference);

 private:
  std::mutex mutex;
  std::unordered_set<std::string> references;
  std::deque<std::string> order;  // oldest first
};
