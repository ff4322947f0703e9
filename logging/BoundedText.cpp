#include "logging/BoundedText.h"

#include <utility>

namespace vexa::Tidewell::logging {

namespace {

bool IsUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
bool IsUtf8Lead(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0xC0; }

constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;

// How a well-formed UTF-8 character that begins with `lead` goes on: how many bytes follow, and
// the range of the first of them (any further ones are plain continuation bytes). The ranges
// leave out overlong forms, surrogates and code points beyond U+10FFFF.
struct CharacterStart {
  bool valid;
  std::size_t following;
  unsigned char low;
  unsigned char high;
};

CharacterStart StartOf(unsigned char lead) {
  if (lead < 0x80) {
    return {true, 0, kContinuationLow, kContinuationHigh};
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {true, 1, kContinuationLow, kContinuationHigh};
  }
  if (lead == 0xE0) {
    return {true, 2, 0xA0, kContinuationHigh};
  }
  if (lead == 0xED) {
    return {true, 2, kContinuationLow, 0x9F};
  }
  if (lead >= 0xE1 && lead <= 0xEF) {
    return {true, 2, kContinuationLow, kContinuationHigh};
  }
  if (lead == 0xF0) {
    return {true, 3, 0x90, kContinuationHigh};
  }
  if (lead >= 0xF1 && lead <= 0xF3) {
    return {true, 3, kContinuationLow, kContinuationHigh};
  }
  if (lead == 0xF4) {
    return {true, 3, kContinuationLow, 0x8F};
  }
  return {false, 0, 0, 0};
}

}  // namespace

std::string LeftOutMarker(std::size_t bytes) { return "... [" + std::to_string(bytes) + " bytes left out]"; }

BoundedText::BoundedText(std::size_t limit, InvalidUtf8 invalid) : limit(limit), invalid(invalid) {}

void BoundedText::Append(std::string_view bytes) {
  if (invalid == InvalidUtf8::kEscaped) {
    AppendEscaping(bytes);
  } else {
    Keep(bytes);
  }
}

void BoundedText::Keep(std::string_view bytes) {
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

// Keeps runs of well-formed characters as they are and escapes every other byte. A character
// that the write leaves unfinished waits in `partial` for the next write (or for Take).
void BoundedText::AppendEscaping(std::string_view bytes) {
  std::size_t run = 0;    // the first byte not yet kept or escaped
  std::size_t begun = 0;  // where the unfinished character began (0: in an earlier write)
  std::size_t next = 0;
  while (next < bytes.size()) {
    if (leftOut > 0) {
      // Cut already: the rest is only counted.
      leftOut += partial.size();
      partial.clear();
      needed = 0;
      Keep(bytes.substr(run));
      return;
    }
    const auto byte = static_cast<unsigned char>(bytes[next]);
    if (needed > 0) {
      if (byte >= low && byte <= high) {
        low = kContinuationLow;
        high = kContinuationHigh;
        ++next;
        if (--needed == 0 && !partial.empty()) {
          // The character began in an earlier write: its first bytes go first.
          Keep(partial);
          partial.clear();
        }
        continue;
      }
      // The character broke off: its bytes so far are escaped and this byte is read afresh.
      Keep(bytes.substr(run, begun - run));
      EscapePartial();
      KeepEscaped(bytes.substr(begun, next - begun));
      run = next;
      continue;
    }
    const CharacterStart start = StartOf(byte);
    if (!start.valid) {
      Keep(bytes.substr(run, next - run));
      KeepEscaped(bytes.substr(next, 1));
      run = ++next;
      continue;
    }
    if (start.following > 0) {
      needed = start.following;
      low = start.low;
      high = start.high;
      begun = next;
    }
    ++next;
  }
  if (needed > 0) {
    Keep(bytes.substr(run, begun - run));
    partial.append(bytes.substr(begun));
  } else {
    Keep(bytes.substr(run));
  }
}

// Once the text is cut, an escaped byte counts as the one byte it stands for, as every byte
// left out does.
void BoundedText::KeepEscaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char byte : bytes) {
    last = byte;
    const auto value = static_cast<unsigned char>(byte);
    const char escape[] = {'\\', 'x', kHex[value >> 4], kHex[value & 0x0F]};
    if (leftOut == 0 && kept.size() + sizeof escape <= limit) {
      kept.append(escape, sizeof escape);
    } else {
      // An escape that does not fit whole is left out whole, as a character is.
      ++leftOut;
    }
  }
}

void BoundedText::EscapePartial() {
  KeepEscaped(partial);
  partial.clear();
  needed = 0;
  low = kContinuationLow;
  high = kContinuationHigh;
}

std::string BoundedText::Take() {
  // A character still unfinished at the end is no character.
  EscapePartial();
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
  partial = std::move(other.partial);
  other.partial.clear();
  needed = std::exchange(other.needed, 0);
  low = std::exchange(other.low, kContinuationLow);
  high = std::exchange(other.high, kContinuationHigh);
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

std::string CutText(std::string_view text, std::size_t limit, InvalidUtf8 invalid) {
  BoundedText bounded(limit, invalid);
  bounded.Append(text);
  return bounded.Take();
}

}  // namespace vexa::Tidewell::logging
