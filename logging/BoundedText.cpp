#include "logging/BoundedText.h"

#include <utility>

namespace vexa::Tidewell::logging {

namespace {

bool IsUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
bool IsUtf8Lead(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0xC0; }

}  // namespace

std::string LeftOutMarker(std::size_t bytes) { return "... [" + std::to_string(bytes) + " bytes left out]"; }

BoundedText::BoundedText(std::size_t limit) : limit(limit) {}

void BoundedText::Append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  last = bytes.back();
  if (leftOut > 0) {
    leftOut += bytes.size();
    return;
  }
  const std::size_t room = limit - kept.size();
  if (bytes.size() <= room) {
    kept.append(bytes);
    return;
  }
  kept.append(bytes.substr(0, room));
  leftOut = bytes.size() - room;
  // A UTF-8 character whose end is left out goes whole.
  if (IsUtf8Continuation(bytes[room])) {
    std::size_t start = kept.size();
    while (start > 0 && kept.size() - start < 3 && IsUtf8Continuation(kept[start - 1])) {
      --start;
    }
    if (start > 0 && IsUtf8Lead(kept[start - 1])) {
      --start;
    }
    leftOut += kept.size() - start;
    kept.resize(start);
  }
}

std::string BoundedText::Take() {
  std::string text = std::move(kept);
  kept.clear();
  if (leftOut > 0) {
    // The marker stands for what was left out; a final line break still ends the text.
    const bool endsLine = last == '\n';
    const std::size_t left = endsLine ? leftOut - 1 : leftOut;
    if (left > 0) {
      text += LeftOutMarker(left);
    }
    if (endsLine) {
      text += '\n';
    }
    leftOut = 0;
  }
  return text;
}

void BoundedText::TakeOver(BoundedText& other) {
  kept = std::move(other.kept);
  other.kept.clear();
  leftOut = std::exchange(other.leftOut, 0);
  last = other.last;
}

std::streamsize BoundedText::xsputn(const char* bytes, std::streamsize size) {
  Append(std::string_view(bytes, static_cast<std::size_t>(size)));
  return size;
}

BoundedText::int_type BoundedText::overflow(int_type byte) {
  if (traits_type::eq_int_type(byte, traits_type::eof())) {
    return traits_type::not_eof(byte);
  }
  const char character = traits_type::to_char_type(byte);
  Append(std::string_view(&character, 1));
  return byte;
}

std::string CutText(std::string_view text, std::size_t limit) {
  BoundedText bounded(limit);
  bounded.Append(text);
  return bounded.Take();
}

}  // namespace vexa::Tidewell::logging
