#include "comparison/HostReply.h"

#include <algorithm>

#include <google/protobuf/io/coded_stream.h>

#include "logging/BoundedText.h"

namespace vexa::Tidewell::comparison {

namespace {

// The most that a result's short form adds beyond its two short texts: the cut markers of both,
// the left-out mismatches line and the fields' encoding.
constexpr std::size_t kShortResultOverhead = 112;
// The least a short text keeps, however many results share the reply: a path stays recognisable.
constexpr std::size_t kMinShortReplyTextBytes = 32;

}  // namespace

std::string ReplyText(std::string_view text, std::size_t limit) {
  return logging::CutText(text, limit, logging::InvalidUtf8::kEscaped);
}

std::string LeftOutMismatches(std::size_t count) {
  return "... [" + std::to_string(count) + " more mismatches left out]";
}

std::size_t FieldBytes(std::size_t size) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

ReplyBudget::ReplyBudget(std::size_t bytes, std::size_t shortTextBytes)
    : left(bytes), shortTextBytes(shortTextBytes) {}

ReplyBudget ReplyBudget::ForResults(std::size_t count) {
  if (count == 0) {
    return ReplyBudget();
  }
  const std::size_t share = kMaxReplyBytes / 2 / count;
  const std::size_t shortText =
      share > kShortResultOverhead
          ? std::clamp((share - kShortResultOverhead) / 2, kMinShortReplyTextBytes, kShortReplyTextBytes)
          : kMinShortReplyTextBytes;
  const std::size_t reserved = count * (2 * shortText + kShortResultOverhead);
  return ReplyBudget(reserved < kMaxReplyBytes ? kMaxReplyBytes - reserved : 0, shortText);
}

std::string ReplyBudget::Text(std::string_view text) {
  if (!spent) {
    std::string full = ReplyText(text);
    if (Take(FieldBytes(full.size()))) {
      return full;
    }
  }
  return ReplyText(text, shortTextBytes);
}

bool ReplyBudget::Take(std::size_t bytes) {
  if (spent || bytes > left) {
    spent = true;
    return false;
  }
  left -= bytes;
  return true;
}

}  // namespace vexa::Tidewell::comparison
