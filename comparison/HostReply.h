#pragma once
// What a reply to the Pact host may carry. A host's gRPC client drops a whole reply that is
// larger than 4 MiB, or that holds one string that is not valid UTF-8, and then shows nothing of
// it; while values on the relay may be larger than that, and failure texts may quote raw bytes (a
// JSON parse error quotes the bytes it last read). So:
//   - every text of a reply is made by ReplyText (or streamed into a BoundedText in its reply
//     mode): bytes that are not UTF-8 are escaped, and the text is cut to kMaxReplyTextBytes,
//     ending with the log's marker "... [<n> bytes left out]";
//   - the texts and mismatches of one reply share one ReplyBudget of kMaxReplyBytes. Once it is
//     spent, each further text keeps a short beginning and further mismatches are left out, with
//     a line that says how many.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "comparison/ComparisonResult.h"
#include "plugin.pb.h"

namespace vexa::Tidewell::comparison {

// The most one value or text of a reply keeps: far more than a person reads in a mismatch.
constexpr std::size_t kMaxReplyTextBytes = std::size_t{64} << 10;
// What the texts and mismatches of one reply take in all: the reply stays far below 4 MiB.
constexpr std::size_t kMaxReplyBytes = std::size_t{2} << 20;
// What a text keeps once its reply's budget is spent: enough to name a failure.
constexpr std::size_t kShortReplyTextBytes = 256;

// `text` as a reply carries it: each byte that is not part of a UTF-8 character written as
// \xNN, then cut to `limit` bytes.
std::string ReplyText(std::string_view text, std::size_t limit = kMaxReplyTextBytes);

// "... [<n> more mismatches left out]"
std::string LeftOutMismatches(std::size_t count);

// What a string, bytes or message field whose value takes `size` bytes adds to an encoded
// message: its tag, its length and the value.
std::size_t FieldBytes(std::size_t size);

// The share of one reply that its texts and mismatches take, counted as encoded.
class ReplyBudget {
 public:
  // `bytes` for the reply's texts and mismatches in full; once a text or a mismatch does not
  // fit, the budget is spent, and each further text is cut to `shortTextBytes`.
  explicit ReplyBudget(std::size_t bytes = kMaxReplyBytes, std::size_t shortTextBytes = kShortReplyTextBytes);

  // For a reply of `count` results, each of which keeps a path and an error however many there
  // are: what is left of kMaxReplyBytes once each result's short form is set aside, with the
  // short texts cut to a fair share (kShortReplyTextBytes at most) of half the reply.
  static ReplyBudget ForResults(std::size_t count);

  bool Spent() const { return spent; }

  // ReplyText(text), charged to the budget when it fits; otherwise ReplyText(text) cut to the
  // short length, and the budget is spent.
  std::string Text(std::string_view text);

  // Fills one ContentMismatch, made by `add()`, for each of `mismatches` in order while they
  // fit (FillContentMismatch); returns how many were left out.
  template <class Add>
  std::size_t Fill(const std::vector<Mismatch>& mismatches, Add add) {
    std::size_t filled = 0;
    for (; filled < mismatches.size() && !spent; ++filled) {
      io::pact::plugin::ContentMismatch mismatch;
      FillContentMismatch(mismatch, mismatches[filled]);
      // The mismatch may sit inside a message of its own (a verification's result item).
      if (!Take(FieldBytes(FieldBytes(mismatch.ByteSizeLong())))) {
        break;
      }
      add().Swap(&mismatch);
    }
    return mismatches.size() - filled;
  }

 private:
  // Takes `bytes` from what is left when they fit; otherwise spends the budget.
  bool Take(std::size_t bytes);

  std::size_t left;
  std::size_t shortTextBytes;
  bool spent = false;
};

}  // namespace vexa::Tidewell::comparison
