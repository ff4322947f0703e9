#pragma once
// The log text of a message that the plugin is sent or sends: its debug text, with the large
// texts that were logged in full before shown by their references (service/LoggedTexts.h).
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "service/LoggedTexts.h"

// A text of a message and the reference that stands for it in the log.
struct TextReference {
  std::string_view text;
  std::string reference;
};

// The message's DebugString, except that a string or bytes field whose value is the text of one
// of `references` shows that reference instead, where the reference is the shorter.
std::string RequestLogText(const google::protobuf::Message& message,
                           const std::vector<TextReference>& references);

// The same for a message whose large texts are logged in full once (service/LoggedTexts.h): each
// of `texts` that `loggedTexts` says was logged before shows by its reference, the others in full;
// all of them count as logged from now on.
std::string RequestLogText(const google::protobuf::Message& message, LoggedTexts& loggedTexts,
                           const std::vector<TextReference>& texts);
