#pragma once
// The log text of a message that the plugin is sent or sends: its debug text, with the large
// texts that were logged in full before shown by their references (service/LoggedTexts.h).
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "service/PactCache.h"

// A text of a message and the reference that stands for it in the log.
struct TextReference {
  std::string_view text;
  std::string reference;
};

// The message's DebugString, except that a string or bytes field whose value is the text of one
// of `references` shows that reference instead, where the reference is the shorter.
std::string RequestLogText(const google::protobuf::Message& message,
                           const std::vector<TextReference>& references);

// The same for a host request that carries `pact` (the request's pact) in its field "pact": the
// pact in full the first time it is logged, by pact.Reference() afterwards; `others` as above.
std::string RequestLogText(const google::protobuf::Message& request, CachedPact& pact,
                           std::vector<TextReference> others = {});
