#pragma once
// Bounds on what a reply to the Pact host carries. A host's gRPC client refuses a reply of more
// than 4 MiB and then shows nothing of it, while values on the relay may be larger than that. So
// every value and text of a reply is cut to kMaxReplyTextBytes (ending with the log's marker,
// "... [<n> bytes left out]"), and the mismatches of one reply stop once they have taken
// kMaxReplyMismatchBytes, with a line that says how many were left out.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "comparison/ComparisonResult.h"
#include "plugin.pb.h"

namespace vexa::Tidewell::comparison {

// The most one value or text of a reply keeps: far more than a person reads in a mismatch.
constexpr std::size_t kMaxReplyTextBytes = std::size_t{64} << 10;
// What the mismatches of one reply may take in all, so that the reply stays well under 4 MiB.
constexpr std::size_t kMaxReplyMismatchBytes = std::size_t{1} << 20;

// `text` cut to kMaxReplyTextBytes.
std::string CutForReply(std::string_view text);

// "... [<n> more mismatches left out]"
std::string LeftOutMismatches(std::size_t count);

// The mismatches of one reply, which may span several results (one per topic of a mock server).
class ReplyMismatches {
 public:
  explicit ReplyMismatches(std::size_t budget = kMaxReplyMismatchBytes) : left(budget) {}

  // Fills one ContentMismatch, made by `add()`, for each of `mismatches` in order while the
  // budget lasts (FillContentMismatch); returns how many were left out.
  template <class Add>
  std::size_t Fill(const std::vector<Mismatch>& mismatches, Add add) {
    std::size_t filled = 0;
    for (; filled < mismatches.size() && left > 0; ++filled) {
      io::pact::plugin::ContentMismatch& target = add();
      FillContentMismatch(target, mismatches[filled]);
      const std::size_t size = target.ByteSizeLong();
      left = size < left ? left - size : 0;
    }
    return mismatches.size() - filled;
  }

 private:
  std::size_t left;
};

}  // namespace vexa::Tidewell::comparison
