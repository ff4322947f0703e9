#include "comparison/HostReply.h"

#include "logging/BoundedText.h"

namespace vexa::Tidewell::comparison {

std::string CutForReply(std::string_view text) { return logging::CutText(text, kMaxReplyTextBytes); }

std::string LeftOutMismatches(std::size_t count) {
  return "... [" + std::to_string(count) + " more mismatches left out]";
}

}  // namespace vexa::Tidewell::comparison
