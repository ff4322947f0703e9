// Shape of both schemas, read back through the descriptors that the generated code registers.
// The Pact host and the relay are compiled against their own copies of these schemas, so a name,
// number, type or order that drifts here breaks the wire contract without any build error.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin.pb.h"
#include "tidewell_relay.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
namespace plugin = io::pact::plugin;

// Any message of a file leads to the same FileDescriptor; InitPluginRequest serves only as the way
// in to the plugin schema.
const FileDescriptor& PluginFile() { return *plugin::InitPluginRequest::descriptor()->file(); }
// Same for the relay schema, reached through its only message.
const FileDescriptor& RelayFile() { return *vexa::Tidewell::gRPC::Message::descriptor()->file(); }

// Message and enum fields are named by their fully qualified type, for example
// "io.pact.plugin.Body" or "io.pact.plugin.Body.ContentTypeHint". Every other type is named by the
// library's scalar name, such as "string", "uint32", "bool" or "bytes". Without the switch, a
// message field would show only the generic kind of its type and not which message it holds, so a
// field changing from one message type to another would go unnoticed.
std::string TypeName(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return field.message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return field.enum_type()->full_name();
    default:
      return field.type_name();
  }
}

// One field as "number name type", with "repeated", "map<key, value>" or "oneof <name>" in front
// when it has that label.
std::string Signature(const FieldDescriptor& field) {
  // Map must be tested before repeated, because the library reports map fields as repeated too. In
  // the other order the rules field of CompareContentsRequest would read "repeated 4 rules
  // io.pact.plugin.CompareContentsRequest.RulesEntry" instead of "map<string,
  // io.pact.plugin.MatchingRules> 4 rules".
  std::string label;
  if (field.is_map()) {
    label = "map<" + TypeName(*field.message_type()->map_key()) + ", " +
            TypeName(*field.message_type()->map_value()) + "> ";
  } else if (field.is_repeated()) {
    label = "repeated ";
  } else if (field.real_containing_oneof() != nullptr) {
    // Only a oneof written in the schema gets a label. A proto3 optional field sits in a synthetic
    // oneof, which real_containing_oneof skips, so such a field would print with no label here.
    label = "oneof " + field.real_containing_oneof()->name() + " ";
  }
  // A map's key and value types are already in the label, so the generated entry type is left out.
  // For example, CatalogueEntry's values field gives "map<string, string> 3 values".
  const std::string type = field.is_map() ? "" : " " + TypeName(field);
  return label + std::to_string(field.number()) + " " + field.name() + type;
}

// Fields come in the order the descriptor lists them, which is their declaration order in the
// schema. Swapping two declarations therefore changes the result even if their numbers stay the
// same.
std::vector<std::string> Signatures(const Descriptor& message) {
  std::vector<std::string> fields;
  for (int i = 0; i < message.field_count(); ++i) fields.push_back(Signature(*message.field(i)));
  return fields;
}

using Fields = std::vector<std::string>;

// Pins the plugin schema's file name, package, syntax and its three imports. Imports are compared
// by position, so reordering them in the schema fails the test.
TEST(Schema, PluginFileHeader) {
  const FileDescriptor& file = PluginFile();
  EXPECT_EQ(file.name(), "plugin.proto");
  EXPECT_EQ(file.package(), "io.pact.plugin");
  EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file.dependency_count(), 3);
  EXPECT_EQ(file.dependency(0)->name(), "google/protobuf/struct.proto");
  EXPECT_EQ(file.dependency(1)->name(), "google/protobuf/wrappers.proto");
  EXPECT_EQ(file.dependency(2)->name(), "google/protobuf/empty.proto");

  // The copied FileDescriptorProto shows the file options and extensions as written in the schema.
  FileDescriptorProto proto;
  file.CopyTo(&proto);
  // The whole options message is compared as text, so adding any file option besides go_package
  // changes this string and fails the test.
  EXPECT_EQ(proto.options().ShortDebugString(), "go_package: \"io.pact.plugin\"");
  EXPECT_EQ(proto.extension_size(), 0);
}

// Every message of the plugin protocol in schema order, with its fields in number order.
TEST(Schema, PluginMessagesFieldByField) {
  // Entry i is compared with the file's i-th message. Adding, removing or moving one message in
  // the schema therefore shifts every later comparison, so this table must follow schema order
  // exactly.
  const std::vector<std::pair<std::string, Fields>> expected = {
      {"InitPluginRequest", {"1 implementation string", "2 version string"}},
      {"CatalogueEntry",
       {"1 type io.pact.plugin.CatalogueEntry.EntryType", "2 key string", "map<string, string> 3 values"}},
      {"InitPluginResponse", {"repeated 1 catalogue io.pact.plugin.CatalogueEntry"}},
      {"Catalogue", {"repeated 1 catalogue io.pact.plugin.CatalogueEntry"}},
      {"Body",
       {"1 contentType string", "2 content google.protobuf.BytesValue",
        "3 contentTypeHint io.pact.plugin.Body.ContentTypeHint"}},
      {"CompareContentsRequest",
       {"1 expected io.pact.plugin.Body", "2 actual io.pact.plugin.Body", "3 allow_unexpected_keys bool",
        "map<string, io.pact.plugin.MatchingRules> 4 rules",
        "5 pluginConfiguration io.pact.plugin.PluginConfiguration"}},
      {"ContentTypeMismatch", {"1 expected string", "2 actual string"}},
      {"ContentMismatch",
       {"1 expected google.protobuf.BytesValue", "2 actual google.protobuf.BytesValue", "3 mismatch string",
        "4 path string", "5 diff string", "6 mismatchType string"}},
      {"ContentMismatches", {"repeated 1 mismatches io.pact.plugin.ContentMismatch"}},
      {"CompareContentsResponse",
       {"1 error string", "2 typeMismatch io.pact.plugin.ContentTypeMismatch",
        "map<string, io.pact.plugin.ContentMismatches> 3 results"}},
      {"ConfigureInteractionRequest", {"1 contentType string", "2 contentsConfig google.protobuf.Struct"}},
      {"MatchingRule", {"1 type string", "2 values google.protobuf.Struct"}},
      {"MatchingRules", {"repeated 1 rule io.pact.plugin.MatchingRule"}},
      {"Generator", {"1 type string", "2 values google.protobuf.Struct"}},
      {"PluginConfiguration",
       {"1 interactionConfiguration google.protobuf.Struct", "2 pactConfiguration google.protobuf.Struct"}},
      {"InteractionResponse",
       {"1 contents io.pact.plugin.Body", "map<string, io.pact.plugin.MatchingRules> 2 rules",
        "map<string, io.pact.plugin.Generator> 3 generators", "4 messageMetadata google.protobuf.Struct",
        "5 pluginConfiguration io.pact.plugin.PluginConfiguration", "6 interactionMarkup string",
        "7 interactionMarkupType io.pact.plugin.InteractionResponse.MarkupType", "8 partName string",
        "map<string, io.pact.plugin.MatchingRules> 9 metadata_rules",
        "map<string, io.pact.plugin.Generator> 10 metadata_generators"}},
      {"ConfigureInteractionResponse",
       {"1 error string", "repeated 2 interaction io.pact.plugin.InteractionResponse",
        "3 pluginConfiguration io.pact.plugin.PluginConfiguration"}},
      {"GenerateContentRequest",
       {"1 contents io.pact.plugin.Body", "map<string, io.pact.plugin.Generator> 2 generators",
        "3 pluginConfiguration io.pact.plugin.PluginConfiguration", "4 testContext google.protobuf.Struct",
        "5 testMode io.pact.plugin.GenerateContentRequest.TestMode",
        "6 contentFor io.pact.plugin.GenerateContentRequest.ContentFor"}},
      {"GenerateContentResponse", {"1 contents io.pact.plugin.Body"}},
      {"StartMockServerRequest",
       {"1 hostInterface string", "2 port uint32", "3 tls bool", "4 pact string",
        "5 testContext google.protobuf.Struct"}},
      {"StartMockServerResponse",
       {"oneof response 1 error string", "oneof response 2 details io.pact.plugin.MockServerDetails"}},
      {"MockServerDetails", {"1 key string", "2 port uint32", "3 address string"}},
      {"ShutdownMockServerRequest", {"1 serverKey string"}},
      {"MockServerRequest", {"1 serverKey string"}},
      {"MockServerResult",
       {"1 path string", "2 error string", "repeated 3 mismatches io.pact.plugin.ContentMismatch"}},
      {"ShutdownMockServerResponse", {"1 ok bool", "repeated 2 results io.pact.plugin.MockServerResult"}},
      {"MockServerResults", {"1 ok bool", "repeated 2 results io.pact.plugin.MockServerResult"}},
      {"VerificationPreparationRequest",
       {"1 pact string", "2 interactionKey string", "3 config google.protobuf.Struct"}},
      {"MetadataValue",
       {"oneof value 1 nonBinaryValue google.protobuf.Value", "oneof value 2 binaryValue bytes"}},
      {"InteractionData",
       {"1 body io.pact.plugin.Body", "map<string, io.pact.plugin.MetadataValue> 2 metadata"}},
      {"VerificationPreparationResponse",
       {"oneof response 1 error string", "oneof response 2 interactionData io.pact.plugin.InteractionData"}},
      {"VerifyInteractionRequest",
       {"1 interactionData io.pact.plugin.InteractionData", "2 config google.protobuf.Struct",
        "3 pact string", "4 interactionKey string"}},
      {"VerificationResultItem",
       {"oneof result 1 error string", "oneof result 2 mismatch io.pact.plugin.ContentMismatch"}},
      {"VerificationResult",
       {"1 success bool", "2 responseData io.pact.plugin.InteractionData",
        "repeated 3 mismatches io.pact.plugin.VerificationResultItem", "repeated 4 output string"}},
      {"VerifyInteractionResponse",
       {"oneof response 1 error string", "oneof response 2 result io.pact.plugin.VerificationResult"}},
  };
  // Together with the count check on the file below, this keeps expected[i] in range for every
  // message index the loop visits.
  ASSERT_EQ(expected.size(), 35u);

  const FileDescriptor& file = PluginFile();
  // An ASSERT rather than an EXPECT: with any other count the loop would index past the end of the
  // table.
  ASSERT_EQ(file.message_type_count(), 35);
  for (int i = 0; i < file.message_type_count(); ++i) {
    const Descriptor& message = *file.message_type(i);
    SCOPED_TRACE(message.full_name());
    EXPECT_EQ(message.name(), expected[i].first);
    EXPECT_EQ(Signatures(message), expected[i].second);
    // No field option, no explicit default, no proto3 `optional` and no extension range anywhere.
    for (int f = 0; f < message.field_count(); ++f) {
      // The descriptor alone does not say whether options, a default or proto3 optional were
      // written for a field; the copied FieldDescriptorProto records each of them.
      google::protobuf::FieldDescriptorProto field;
      message.field(f)->CopyTo(&field);
      EXPECT_FALSE(field.has_options()) << field.name();
      EXPECT_FALSE(field.has_default_value()) << field.name();
      EXPECT_FALSE(field.proto3_optional()) << field.name();
    }
    EXPECT_EQ(message.extension_range_count(), 0);
    // This counts reserved number ranges only; reserved field names are counted separately and are
    // not checked here.
    EXPECT_EQ(message.reserved_range_count(), 0);
  }
}

// The only nested messages are the nine map entries, in schema order, each key 1 / value 2.
TEST(Schema, PluginMapEntries) {
  // Entry types take their names from the map field, camel-cased with "Entry" added; for example,
  // metadata_rules in InteractionResponse yields MetadataRulesEntry. Rows follow message order
  // first, then nesting order within a message.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"io.pact.plugin.CatalogueEntry.ValuesEntry", "string"},
      {"io.pact.plugin.CompareContentsRequest.RulesEntry", "io.pact.plugin.MatchingRules"},
      {"io.pact.plugin.CompareContentsResponse.ResultsEntry", "io.pact.plugin.ContentMismatches"},
      {"io.pact.plugin.InteractionResponse.RulesEntry", "io.pact.plugin.MatchingRules"},
      {"io.pact.plugin.InteractionResponse.GeneratorsEntry", "io.pact.plugin.Generator"},
      {"io.pact.plugin.InteractionResponse.MetadataRulesEntry", "io.pact.plugin.MatchingRules"},
      {"io.pact.plugin.InteractionResponse.MetadataGeneratorsEntry", "io.pact.plugin.Generator"},
      {"io.pact.plugin.GenerateContentRequest.GeneratorsEntry", "io.pact.plugin.Generator"},
      {"io.pact.plugin.InteractionData.MetadataEntry", "io.pact.plugin.MetadataValue"},
  };
  std::vector<std::pair<std::string, std::string>> found;
  const FileDescriptor& file = PluginFile();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const Descriptor& message = *file.message_type(i);
    // Every nested message is treated as a map entry. A plain nested message would fail the
    // map_entry check and add an unexpected row to found.
    for (int n = 0; n < message.nested_type_count(); ++n) {
      const Descriptor& entry = *message.nested_type(n);
      EXPECT_TRUE(entry.options().map_entry()) << entry.full_name();
      // All nine maps are keyed by string, so each entry's first field must read exactly "1 key
      // string".
      EXPECT_EQ(Signature(*entry.field(0)), "1 key string") << entry.full_name();
      EXPECT_EQ(entry.field(1)->number(), 2);
      EXPECT_EQ(entry.field(1)->name(), "value");
      // The value type goes through TypeName, so a scalar value gives "string" and a message value
      // gives its full name.
      found.emplace_back(entry.full_name(), TypeName(*entry.field(1)));
    }
  }
  EXPECT_EQ(found, expected);

  // The generated entry class reports the same descriptor, with the plugin's message as value.
  const Descriptor* metadataEntry =
      plugin::InteractionData_MetadataEntry_DoNotUse::internal_default_instance()->GetDescriptor();
  // The generated class for InteractionData's metadata entry must report the same descriptor that
  // the file lists for that map.
  EXPECT_EQ(metadataEntry->full_name(), "io.pact.plugin.InteractionData.MetadataEntry");
  // Pointers are compared, not names, so the value's message type must be the very descriptor of
  // MetadataValue in the same pool.
  EXPECT_EQ(metadataEntry->map_value()->message_type(), plugin::MetadataValue::descriptor());
}

TEST(Schema, PluginEnumerationsInOrderWithExactValueNames) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"io.pact.plugin.CatalogueEntry.EntryType",
       "CONTENT_MATCHER=0 CONTENT_GENERATOR=1 TRANSPORT=2 MATCHER=3 INTERACTION=4"},
      {"io.pact.plugin.Body.ContentTypeHint", "DEFAULT=0 TEXT=1 BINARY=2"},
      {"io.pact.plugin.InteractionResponse.MarkupType", "COMMON_MARK=0 HTML=1"},
      {"io.pact.plugin.GenerateContentRequest.TestMode", "Unknown=0 Consumer=1 Provider=2"},
      {"io.pact.plugin.GenerateContentRequest.ContentFor", "Request=0 Response=1"},
  };
  std::vector<std::pair<std::string, std::string>> found;
  const FileDescriptor& file = PluginFile();
  // No enum is declared at file level, so walking the enums nested in each message finds them all.
  EXPECT_EQ(file.enum_type_count(), 0);
  for (int i = 0; i < file.message_type_count(); ++i) {
    for (int e = 0; e < file.message_type(i)->enum_type_count(); ++e) {
      const auto& enumeration = *file.message_type(i)->enum_type(e);
      std::string values;
      for (int v = 0; v < enumeration.value_count(); ++v) {
        if (!values.empty()) values += ' ';
        // Values are joined by spaces as NAME=number in declaration order, for example "DEFAULT=0
        // TEXT=1 BINARY=2". Mixed-case names such as Unknown and Consumer must keep their exact
        // spelling.
        values += enumeration.value(v)->name() + "=" + std::to_string(enumeration.value(v)->number());
      }
      found.emplace_back(enumeration.full_name(), values);
    }
  }
  EXPECT_EQ(found, expected);
}

TEST(Schema, PluginServiceMethodsInOrder) {
  const std::vector<std::string> expected = {
      "/io.pact.plugin.PactPlugin/InitPlugin io.pact.plugin.InitPluginRequest "
      "io.pact.plugin.InitPluginResponse",
      "/io.pact.plugin.PactPlugin/UpdateCatalogue io.pact.plugin.Catalogue google.protobuf.Empty",
      "/io.pact.plugin.PactPlugin/CompareContents io.pact.plugin.CompareContentsRequest "
      "io.pact.plugin.CompareContentsResponse",
      "/io.pact.plugin.PactPlugin/ConfigureInteraction io.pact.plugin.ConfigureInteractionRequest "
      "io.pact.plugin.ConfigureInteractionResponse",
      "/io.pact.plugin.PactPlugin/GenerateContent io.pact.plugin.GenerateContentRequest "
      "io.pact.plugin.GenerateContentResponse",
      "/io.pact.plugin.PactPlugin/StartMockServer io.pact.plugin.StartMockServerRequest "
      "io.pact.plugin.StartMockServerResponse",
      "/io.pact.plugin.PactPlugin/ShutdownMockServer io.pact.plugin.ShutdownMockServerRequest "
      "io.pact.plugin.ShutdownMockServerResponse",
      "/io.pact.plugin.PactPlugin/GetMockServerResults io.pact.plugin.MockServerRequest "
      "io.pact.plugin.MockServerResults",
      "/io.pact.plugin.PactPlugin/PrepareInteractionForVerification "
      "io.pact.plugin.VerificationPreparationRequest "
      "io.pact.plugin.VerificationPreparationResponse",
      "/io.pact.plugin.PactPlugin/VerifyInteraction io.pact.plugin.VerifyInteractionRequest "
      "io.pact.plugin.VerifyInteractionResponse",
  };
  const FileDescriptor& file = PluginFile();
  // An ASSERT, because service(0) is read right after.
  ASSERT_EQ(file.service_count(), 1);
  const auto& service = *file.service(0);
  EXPECT_EQ(service.full_name(), "io.pact.plugin.PactPlugin");

  FileDescriptorProto proto;
  file.CopyTo(&proto);
  // Neither the service nor any of its methods (checked in the loop) may carry options.
  EXPECT_FALSE(proto.service(0).has_options());

  std::vector<std::string> found;
  for (int i = 0; i < service.method_count(); ++i) {
    const auto& method = *service.method(i);
    // Every plugin method must be unary: neither the request nor the response side streams.
    EXPECT_FALSE(method.client_streaming() || method.server_streaming()) << method.name();
    EXPECT_FALSE(proto.service(0).method(i).has_options()) << method.name();
    // Each row is the gRPC path "/package.Service/Method", for example
    // "/io.pact.plugin.PactPlugin/InitPlugin", followed by the fully qualified request and
    // response types. Method order is checked through the list order.
    found.push_back("/" + service.full_name() + "/" + method.name() + " " + method.input_type()->full_name() +
                    " " + method.output_type()->full_name());
  }
  EXPECT_EQ(found, expected);
}

TEST(Schema, RelayFile) {
  const FileDescriptor& file = RelayFile();
  EXPECT_EQ(file.name(), "tidewell_relay.proto");
  EXPECT_EQ(file.package(), "vexa.Tidewell.gRPC");
  EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The relay schema is self-contained: no imports, no enums, one message and one service with one
  // method.
  EXPECT_EQ(file.dependency_count(), 0);
  EXPECT_EQ(file.enum_type_count(), 0);
  ASSERT_EQ(file.message_type_count(), 1);
  EXPECT_EQ(file.message_type(0)->full_name(), "vexa.Tidewell.gRPC.Message");
  // Compared as a list, so field order, number, name and type all count.
  EXPECT_EQ(Signatures(*file.message_type(0)),
            (Fields{"1 topic string", "2 envelopeJson string", "3 payloadJson string"}));

  ASSERT_EQ(file.service_count(), 1);
  const auto& service = *file.service(0);
  ASSERT_EQ(service.method_count(), 1);
  const auto& run = *service.method(0);
  EXPECT_EQ("/" + service.full_name() + "/" + run.name(), "/vexa.Tidewell.gRPC.Relay/Run");
  // Both sides streaming makes Run bidirectional, carrying Message in each direction.
  EXPECT_TRUE(run.client_streaming());
  EXPECT_TRUE(run.server_streaming());
  EXPECT_EQ(run.input_type()->full_name(), "vexa.Tidewell.gRPC.Message");
  EXPECT_EQ(run.output_type()->full_name(), "vexa.Tidewell.gRPC.Message");

  // No file option and no field option; `Run` is declared with an empty block, which shows as an
  // options message that is present and empty.
  FileDescriptorProto proto;
  file.CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
  for (const auto& field : proto.message_type(0).field()) {
    EXPECT_FALSE(field.has_options()) << field.name();
    EXPECT_FALSE(field.has_json_name()) << field.name();
  }
  EXPECT_FALSE(proto.service(0).has_options());
  ASSERT_TRUE(proto.service(0).method(0).has_options());
  // A size of zero shows that the options message is present but has no option set in it.
  EXPECT_EQ(proto.service(0).method(0).options().ByteSizeLong(), 0u);
}

TEST(Schema, DescriptorsBuiltFromTwoThreadsAtOnceAgree) {
  // The first metadata request of a file builds all of its descriptors once; two handler
  // threads may make that first request together. CTest runs each case in a process of its own,
  // so here these are the first requests.
  const Descriptor* fromFirst = nullptr;
  const Descriptor* fromSecond = nullptr;
  // The two threads ask for different messages of the same file, so both can set off building the
  // one plugin file at the same moment.
  std::thread first([&] { fromFirst = plugin::VerificationResult().GetDescriptor(); });
  std::thread second([&] { fromSecond = plugin::Body().GetDescriptor(); });
  first.join();
  second.join();
  ASSERT_NE(fromFirst, nullptr);
  ASSERT_NE(fromSecond, nullptr);
  // The same FileDescriptor pointer from both threads shows that a single copy of the file's
  // descriptors was built and shared.
  EXPECT_EQ(fromFirst->file(), fromSecond->file());
  // The descriptor obtained on the thread must also be the one a later lookup by name in that file
  // returns.
  EXPECT_EQ(fromFirst, PluginFile().FindMessageTypeByName("VerificationResult"));
}

TEST(Schema, DebugTextUsesSchemaFieldNames) {
  plugin::ConfigureInteractionRequest request;
  // The generated setter uses the lowercased field name (set_contenttype for contentType), while
  // the debug text below must still show the schema's camelCase name.
  request.set_contenttype("application/json");
  (*request.mutable_contentsconfig()->mutable_fields())["relay"].set_string_value("r");
  // DebugString names fields as the schema declares them, including those of the nested Struct.
  const std::string text = request.DebugString();
  EXPECT_NE(text.find("contentType: \"application/json\""), std::string::npos) << text;
  // contentsConfig is a message field, so it prints as an opening block rather than as a value.
  EXPECT_NE(text.find("contentsConfig {"), std::string::npos) << text;
  // The Struct's map value is a google.protobuf.Value, whose string case prints under the name
  // string_value.
  EXPECT_NE(text.find("string_value: \"r\""), std::string::npos) << text;
}

}  // namespace
