/*
 * Shortens a repeated text to a reference naming its size and hash, and remembers logged
 * references in a use-ordered list bounded at kMaxTexts, keyed by a map of views into the list's
 * nodes.
 */
#include "service/LoggedTexts.h"

#include <cstdio>
#include <functional>
#include <iterator>

std::string LoggedTextReference(std::string_view kind, std::string_view text) {
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string_view>{}(text));
  return "<" + std::string(kind) + " of " + std::to_string(text.size()) + " bytes, digest " + digest +
         ", logged in full before>";
}

bool LoggedTexts::LoggedBefore(const std::string& reference) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = positions.find(reference);
  if (found != positions.end()) {
    order.splice(order.end(), order, found->second);
    return true;
  }
  order.push_back(reference);
  positions.emplace(order.back(), std::prev(order.end()));
  if (order.size() > kMaxTexts) {
    // Erased from the map first, because its key views the front node's string.
    positions.erase(order.front());
    order.pop_front();
  }
  return false;
}
