#include "service/RequestLogText.h"

#include <memory>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace {

using google::protobuf::TextFormat;

// Prints a fixed text in place of a string field's value.
class ReferencePrinter final : public TextFormat::FastFieldValuePrinter {
 public:
  explicit ReferencePrinter(std::string reference) : reference(std::move(reference)) {}

  void PrintString(const std::string& /*value*/, TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(reference);
  }

 private:
  const std::string reference;
};

}  // namespace

std::string RequestLogText(const google::protobuf::Message& request, CachedPact& pact) {
  if (pact.FirstToLog()) {
    return request.DebugString();
  }
  // The settings of DebugString, with the one field printed differently.
  TextFormat::Printer printer;
  printer.SetExpandAny(true);
  const google::protobuf::FieldDescriptor* field = request.GetDescriptor()->FindFieldByName("pact");
  auto reference = std::make_unique<ReferencePrinter>(pact.Reference());
  if (field != nullptr && printer.RegisterFieldValuePrinter(field, reference.get())) {
    reference.release();  // the printer owns it now
  }
  std::string text;
  printer.PrintToString(request, &text);
  return text;
}
