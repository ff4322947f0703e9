#pragma once
// The mock server's results as the host reads them: one MockServerResult per registered request
// topic, within what one reply to the host may carry (comparison/HostReply.h).
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "plugin.pb.h"
#include "relay/MockServerMessageRelay.h"

// One result per entry, in order: the topic as its path; "An expected request was never
// received" for a topic without a request; for a failed one, the result's short description and
// its mismatches; nothing more for a match. Every topic appears, however many there are: once the
// reply's budget is spent, a topic's path and error keep a short beginning, and its mismatches
// are left out with a line that says how many.
void FillMockServerResults(
    const std::vector<std::pair<std::string, vexa::Tidewell::gRPC::MockEntry>>& entries,
    google::protobuf::RepeatedPtrField<io::pact::plugin::MockServerResult>& results);
