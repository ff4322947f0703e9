/*
 * Renders a protobuf message as its debug text, but puts a reference in place of any string or
 * bytes value that equals one of the listed texts. ReferencePrinter handles the string and bytes
 * values for a TextFormat::Printer that is set up like DebugString. The second overload first
 * narrows the list to the texts that LoggedTexts reports as logged before.
 */
#include "service/RequestLogText.h"

#include <google/protobuf/text_format.h>

namespace {

using google::protobuf::TextFormat;

// Prints a field's value as DebugString does, or the reference that stands for it.
class ReferencePrinter final : public TextFormat::FastFieldValuePrinter {
 public:
  explicit ReferencePrinter(const std::vector<TextReference>& references) : references(references) {}

  void PrintString(const std::string& value, TextFormat::BaseTextGenerator* generator) const override {
    if (const std::string* reference = ReferenceFor(value)) {
      generator->PrintString(*reference);
    } else {
      FastFieldValuePrinter::PrintString(value, generator);
    }
  }

  void PrintBytes(const std::string& value, TextFormat::BaseTextGenerator* generator) const override {
    if (const std::string* reference = ReferenceFor(value)) {
      generator->PrintString(*reference);
    } else {
      FastFieldValuePrinter::PrintBytes(value, generator);
    }
  }

 private:
  const std::string* ReferenceFor(const std::string& value) const {
    for (const TextReference& entry : references) {
      // The length test keeps the full value whenever the reference would not be shorter; for
      // example, a 10-byte value whose reference has 40 bytes prints in full.
      if (value.size() > entry.reference.size() && value == entry.text) {
        return &entry.reference;
      }
    }
    return nullptr;
  }

  // Held by reference, so it is valid only while the caller's vector lives; the printer in
  // RequestLogText never outlives that call.
  const std::vector<TextReference>& references;
};

}  // namespace

std::string RequestLogText(const google::protobuf::Message& message,
                           const std::vector<TextReference>& references) {
  // With nothing to substitute, DebugString itself gives the text.
  if (references.empty()) {
    return message.DebugString();
  }
  // The settings of DebugString, with the values printed through the printer above.
  TextFormat::Printer printer;
  printer.SetExpandAny(true);
  printer.SetDefaultFieldValuePrinter(new ReferencePrinter(references));  // the printer owns it
  std::string text;
  printer.PrintToString(message, &text);
  return text;
}

std::string RequestLogText(const google::protobuf::Message& message, LoggedTexts& loggedTexts,
                           const std::vector<TextReference>& texts) {
  std::vector<TextReference> loggedBefore;
  for (const TextReference& text : texts) {
    if (loggedTexts.LoggedBefore(text.reference)) {
      loggedBefore.push_back(text);
    }
  }
  return RequestLogText(message, loggedBefore);
}
