/*
 * Turns the mock participant's entries into one host result per topic, with every path, error and
 * mismatch drawn from a single ReplyBudget sized by the number of entries.
 */
#include "service/MockServerResults.h"

#include <cstddef>

#include "comparison/HostReply.h"

using vexa::Tidewell::comparison::LeftOutMismatches;
using vexa::Tidewell::comparison::ReplyBudget;
namespace plugin = io::pact::plugin;

namespace {
constexpr const char* kNeverReceived = "An expected request was never received";
}  // namespace

void FillMockServerResults(
    const std::vector<std::pair<std::string, vexa::Tidewell::gRPC::MockEntry>>& entries,
    google::protobuf::RepeatedPtrField<plugin::MockServerResult>& results) {
  ReplyBudget reply = ReplyBudget::ForResults(entries.size());
  for (const auto& [topic, entry] : entries) {
    plugin::MockServerResult* result = results.Add();
    result->set_path(reply.Text(topic));
    if (!entry.received) {
      result->set_error(kNeverReceived);
    } else if (entry.result) {
      std::string error = reply.Text(entry.result->Describe(false));
      const std::size_t leftOut =
          reply.Fill(entry.result->mismatches,
                     [result]() -> plugin::ContentMismatch& { return *result->add_mismatches(); });
      // Mismatches that did not fit are not sent; they are counted in a line appended to the
      // error.
      if (leftOut > 0) {
        error += "\n" + LeftOutMismatches(leftOut);
      }
      result->set_error(error);
    }
  }
}
