#include "comparison/JsonPath.h"

namespace vexa::Tidewell::comparison {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// True when the whole key reads as an identifier: [a-zA-Z_][a-zA-Z0-9_-]*.
// Checked character by character rather than with std::regex: libstdc++'s regex matcher
// recurses once per character and overflows the stack on keys a few ten thousand bytes long.
bool IsPlainIdentifier(const std::string& key) {
  if (key.empty() || !(IsAsciiLetter(key.front()) || key.front() == '_')) {
    return false;
  }
  for (char c : key) {
    if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FormatKeySegment(const std::string& key) {
  if (IsPlainIdentifier(key)) {
    return "." + key;
  }
  std::string segment = "['";
  segment.reserve(key.size() + 4);
  for (char c : key) {
    if (c == '\'') {
      segment += '\\';
    }
    segment += c;
  }
  segment += "']";
  return segment;
}

std::string MemberPath(const std::string& parentPath, const std::string& key) {
  return parentPath + FormatKeySegment(key);
}

std::string ElementPath(const std::string& parentPath, std::size_t index) {
  return parentPath + "[" + std::to_string(index) + "]";
}

}  // namespace vexa::Tidewell::comparison
