#pragma once
// The large texts that hosts send again and again, logged in full only once. A Pact host passes
// the whole pact with every call, and hands the interaction data that the plugin prepared back
// with its verification; after the first time such a text is logged as a short reference that
// names its size and a digest of it.
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// The stand-in for `text` in the log once it has been logged in full:
// "<<kind> of <n> bytes, digest <16 hex digits>, logged in full before>".
std::string LoggedTextReference(std::string_view kind, std::string_view text);

// The texts logged in full so far, by their references. It remembers the kMaxTexts most recently
// used, so it stays small whatever the plugin is sent, and a text that calls keep asking for (the
// pact of a verification of thousands of interactions) stays remembered however many others come
// and go meanwhile. Safe to use from several threads.
class LoggedTexts {
 public:
  static constexpr std::size_t kMaxTexts = 1024;

  // True when the text of `reference` was logged in full before; when false, the caller logs it
  // in full. Either way it counts as logged from now on, and as the most recently used.
  bool LoggedBefore(const std::string& reference);

 private:
  std::mutex mutex;
  std::list<std::string> order;  // least recently used first
  // Each reference of `order`, viewed in its node there.
  std::unordered_map<std::string_view, std::list<std::string>::iterator> positions;
};
