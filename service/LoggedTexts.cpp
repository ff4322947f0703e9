#include "service/LoggedTexts.h"

#include <cstdio>
#include <functional>

std::string LoggedTextReference(std::string_view kind, std::string_view text) {
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string_view>{}(text));
  return "<" + std::string(kind) + " of " + std::to_string(text.size()) + " bytes, digest " + digest +
         ", logged in full before>";
}

bool LoggedTexts::Add(const std::string& reference) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!references.insert(reference).second) {
    return false;
  }
  order.push_back(reference);
  if (order.size() > kMaxTexts) {
    references.erase(order.front());
    order.pop_front();
  }
  return true;
}
