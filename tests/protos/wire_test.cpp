// Binary wire form of the plugin protocol and the relay protocol: the exact bytes that go out,
// what comes back from them, and what decoding refuses. The Pact host and the relay are built
// against the same schemas, so these bytes are the contract with them.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WireBytes.h"
#include "plugin.pb.h"
#include "tidewell_relay.pb.h"

namespace {

using google::protobuf::Message;
using wire_test::Bytes;
using wire_test::Hex;
using wire_test::ProtobufLogCapture;
namespace plugin = io::pact::plugin;
namespace relay = vexa::Tidewell::gRPC;

// ---- Encoding: one table drives both directions ----------------------------------------------

struct EncodingCase {
  // Also used as the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  // Builds a fresh message on each call, so the two parameterized tests never share one instance.
  std::function<std::unique_ptr<Message>()> build;
  // The expected serialization; an empty string means the message serializes to nothing.
  std::string bytes;
};

// Lets gtest print a case by its name instead of its fields.
std::ostream& operator<<(std::ostream& out, const EncodingCase& c) { return out << c.name; }

std::unique_ptr<Message> MockServerDetailsResponse() {
  auto response = std::make_unique<plugin::StartMockServerResponse>();
  // set_allocated_details takes ownership of the raw pointer, and setting details selects that
  // member of the response's oneof.
  auto* details = new plugin::MockServerDetails();
  details->set_key("k");
  // 300 is above 127, so its varint takes two bytes.
  details->set_port(300);
  details->set_address("a");
  response->set_allocated_details(details);
  return response;
}

std::unique_ptr<Message> TransportEntry() {
  auto entry = std::make_unique<plugin::CatalogueEntry>();
  entry->set_type(plugin::CatalogueEntry::TRANSPORT);
  entry->set_key("k");
  (*entry->mutable_values())["a"] = "";
  return entry;
}

std::unique_ptr<Message> ContentMatcherEntry() {
  auto entry = std::make_unique<plugin::CatalogueEntry>();
  entry->set_type(plugin::CatalogueEntry::CONTENT_MATCHER);
  entry->set_key("k");
  return entry;
}

std::unique_ptr<Message> EntryWithEmptyKeyAndValue() {
  auto entry = std::make_unique<plugin::CatalogueEntry>();
  (*entry->mutable_values())[""] = "";
  return entry;
}

std::unique_ptr<Message> RulesEntryWithEmptyRules() {
  auto request = std::make_unique<plugin::CompareContentsRequest>();
  (*request->mutable_rules())["k"];
  return request;
}

std::unique_ptr<Message> ResultWithOutputLines() {
  auto result = std::make_unique<plugin::VerificationResult>();
  result->set_success(true);
  // Repeated elements are written one by one, the empty one included.
  result->add_output("");
  result->add_output("x");
  return result;
}

std::unique_ptr<Message> EmptyErrorText() {
  auto response = std::make_unique<plugin::VerifyInteractionResponse>();
  // Setting the empty string still selects the error member of the oneof, so it is written with
  // length zero.
  response->set_error("");
  return response;
}

std::unique_ptr<Message> PresentEmptyBody() {
  auto data = std::make_unique<plugin::InteractionData>();
  // mutable_body creates the body and makes it present, so it is written although it has no
  // fields.
  data->mutable_body();
  return data;
}

std::unique_ptr<Message> NegativeContentTypeHint() {
  auto body = std::make_unique<plugin::Body>();
  // -1 is none of the named values; the setter keeps it, and an int32 that is negative is
  // sign-extended to 64 bits on the wire, which makes its varint ten bytes long.
  body->set_contenttypehint(static_cast<plugin::Body::ContentTypeHint>(-1));
  return body;
}

std::unique_ptr<Message> ConsumerRequestContent() {
  auto request = std::make_unique<plugin::GenerateContentRequest>();
  // The case's bytes hold a single field: the zero-valued enum is left out.
  request->set_testmode(plugin::GenerateContentRequest::Consumer);
  request->set_contentfor(plugin::GenerateContentRequest::Request);
  return request;
}

// Passing empty strings leaves those fields out of the bytes, as RelayEmpty shows with no bytes at
// all.
std::unique_ptr<Message> RelayMessage(const std::string& topic, const std::string& envelope,
                                      const std::string& payload) {
  auto message = std::make_unique<relay::Message>();
  message->set_topic(topic);
  message->set_envelopejson(envelope);
  message->set_payloadjson(payload);
  return message;
}

const std::vector<EncodingCase>& EncodingCases() {
  // ValuesIn reads this table while tests register, before main; a function-local static is built
  // on first use, which avoids depending on the order of static initialization.
  static const std::vector<EncodingCase> cases = {
      {"MockServerDetailsInOneof", MockServerDetailsResponse,
       Bytes({0x12, 0x09, 0x0A, 0x01, 0x6B, 0x10, 0xAC, 0x02, 0x1A, 0x01, 0x61})},
      {"TransportEntryWithOneValue", TransportEntry,
       Bytes({0x08, 0x02, 0x12, 0x01, 0x6B, 0x1A, 0x05, 0x0A, 0x01, 0x61, 0x12, 0x00})},
      {"ZeroEntryTypeIsNotWritten", ContentMatcherEntry, Bytes({0x12, 0x01, 0x6B})},
      {"MapEntryWithEmptyKeyAndValue", EntryWithEmptyKeyAndValue,
       Bytes({0x1A, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"RulesEntryWithEmptyRules", RulesEntryWithEmptyRules,
       Bytes({0x22, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00})},
      {"ResultWithEmptyAndNonEmptyOutput", ResultWithOutputLines,
       Bytes({0x08, 0x01, 0x22, 0x00, 0x22, 0x01, 0x78})},
      {"EmptyErrorInOneofIsWritten", EmptyErrorText, Bytes({0x0A, 0x00})},
      {"PresentEmptySubMessageIsWritten", PresentEmptyBody, Bytes({0x0A, 0x00})},
      {"NegativeEnumTakesTenBytes", NegativeContentTypeHint,
       Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"ZeroEnumOfRequestContentIsNotWritten", ConsumerRequestContent, Bytes({0x28, 0x01})},
      {"DefaultsOnlyPluginMessage", [] { return std::make_unique<plugin::InitPluginRequest>(); }, ""},
      {"OneofWithNothingSet", [] { return std::make_unique<plugin::StartMockServerResponse>(); }, ""},
      {"RelayTopicOnly", [] { return RelayMessage("a", "", ""); }, Bytes({0x0A, 0x01, 0x61})},
      {"RelayAllFields", [] { return RelayMessage("a", "b", "c"); },
       Bytes({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x1A, 0x01, 0x63})},
      {"RelayEmpty", [] { return RelayMessage("", "", ""); }, ""},
  };
  return cases;
}

class Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, WritesExactBytesAndCountsThem) {
  const auto message = GetParam().build();
  // The size computed in advance must match the bytes actually written, since serialization relies
  // on it.
  EXPECT_EQ(message->ByteSizeLong(), GetParam().bytes.size());
  // Compared as hex, so a failure shows the bytes readably.
  EXPECT_EQ(Hex(message->SerializeAsString()), Hex(GetParam().bytes));
}

TEST_P(Encoding, DecodesBackToTheSameMessage) {
  const auto original = GetParam().build();
  // New() makes an empty message of the same concrete type as the built one.
  std::unique_ptr<Message> decoded(original->New());
  ASSERT_TRUE(decoded->ParseFromString(GetParam().bytes));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *decoded))
      << "decoded: " << decoded->ShortDebugString();
  // Re-encoding the decoded message must give the same bytes, so decoding kept all it read.
  EXPECT_EQ(Hex(decoded->SerializeAsString()), Hex(GetParam().bytes));
}

// The name generator uses each case's name; two cases with the same name would fail to register.
INSTANTIATE_TEST_SUITE_P(Wire, Encoding, testing::ValuesIn(EncodingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ByteSizeLong stores a cached size in every message it walks, nested ones included, and
// serialization writes length prefixes from those cached sizes.
TEST(Wire, SizingStoresTheCachedSizeOfEveryLevel) {
  auto response = MockServerDetailsResponse();
  auto& typed = static_cast<plugin::StartMockServerResponse&>(*response);
  // The outer 11 is the nested 9 plus two bytes of tag and length prefix.
  EXPECT_EQ(typed.ByteSizeLong(), 11u);
  EXPECT_EQ(typed.GetCachedSize(), 11);
  EXPECT_EQ(typed.details().GetCachedSize(), 9);

  // A change followed by a new sizing renews the nested size, and the length prefix with it.
  typed.mutable_details()->set_address("abc");
  // "abc" adds two bytes, so the nested size goes from 9 to 11 and the outer one from 11 to 13;
  // the prefix 0B is 11.
  EXPECT_EQ(typed.ByteSizeLong(), 13u);
  EXPECT_EQ(typed.details().GetCachedSize(), 11);
  EXPECT_EQ(Hex(typed.SerializeAsString()).substr(0, 5), "12 0B");
}

TEST(Wire, EmptyErrorReadsBackAsTheErrorMember) {
  plugin::VerifyInteractionResponse response;
  ASSERT_TRUE(response.ParseFromString(Bytes({0x0A, 0x00})));
  // On reading, an empty string still selects the error member of the oneof.
  EXPECT_EQ(response.response_case(), plugin::VerifyInteractionResponse::kError);
  EXPECT_EQ(response.error(), "");
}

// Serialization does not refuse invalid UTF-8: the byte is written as given and a log entry names
// the field. Parsing the same bytes fails, as the decoding test below shows.
TEST(Wire, InvalidUtf8IsSentUnchangedAndLogged) {
  ProtobufLogCapture log;
  relay::Message message;
  message.set_payloadjson("\xFF");
  EXPECT_EQ(Hex(message.SerializeAsString()), "1A 01 FF");
  EXPECT_NE(log.Text().find("vexa.Tidewell.gRPC.Message.payloadJson"), std::string::npos) << log.Text();
}

// ---- Unknown fields ------------------------------------------------------------------------

TEST(Wire, UnknownFieldsSurviveDecodeAndReencode) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::string input;
    std::string reencoded;
  };
  const auto relayMessage = [] { return std::make_unique<relay::Message>(); };
  const auto body = [] { return std::make_unique<plugin::Body>(); };
  const std::vector<Case> cases = {
      {"relay field 4", relayMessage, Bytes({0x0A, 0x01, 0x61, 0x22, 0x01, 0x7A}),
       Bytes({0x0A, 0x01, 0x61, 0x22, 0x01, 0x7A})},
      {"relay field 4 first, written after the known fields", relayMessage,
       Bytes({0x22, 0x01, 0x7A, 0x0A, 0x01, 0x61}), Bytes({0x0A, 0x01, 0x61, 0x22, 0x01, 0x7A})},
      {"plugin field 11", body, Bytes({0x0A, 0x01, 0x61, 0x58, 0x05}), Bytes({0x0A, 0x01, 0x61, 0x58, 0x05})},
      {"known field with the wrong wire type", body, Bytes({0x08, 0x05}), Bytes({0x08, 0x05})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    ASSERT_TRUE(message->ParseFromString(c.input));
    // Each input holds exactly one field the message does not know.
    EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(Hex(message->SerializeAsString()), Hex(c.reencoded));
  }

  plugin::Body wrongWireType;
  ASSERT_TRUE(wrongWireType.ParseFromString(Bytes({0x08, 0x05})));
  EXPECT_EQ(wrongWireType.contenttype(), "");
}

// ---- Decoding refuses invalid UTF-8 in text, never in bytes ----------------------------------

TEST(Wire, InvalidUtf8InTextFailsDecodingAndNamesTheField) {
  struct Case {
    std::function<std::unique_ptr<Message>()> make;
    std::string input;
    const char* field;
  };
  // Covers top-level, nested, repeated, and map key and map value text fields. Map entries are
  // named by their entry message, e.g. CatalogueEntry.ValuesEntry.key.
  const std::vector<Case> cases = {
      {[] { return std::make_unique<relay::Message>(); }, Bytes({0x1A, 0x01, 0xFF}),
       "vexa.Tidewell.gRPC.Message.payloadJson"},
      {[] { return std::make_unique<relay::Message>(); }, Bytes({0x0A, 0x01, 0xFF}),
       "vexa.Tidewell.gRPC.Message.topic"},
      {[] { return std::make_unique<plugin::Body>(); }, Bytes({0x0A, 0x01, 0xFF}),
       "io.pact.plugin.Body.contentType"},
      {[] { return std::make_unique<plugin::VerifyInteractionRequest>(); },
       Bytes({0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF}), "io.pact.plugin.Body.contentType"},
      {[] { return std::make_unique<plugin::VerifyInteractionResponse>(); }, Bytes({0x0A, 0x01, 0xFF}),
       "io.pact.plugin.VerifyInteractionResponse.error"},
      {[] { return std::make_unique<plugin::VerificationResult>(); },
       Bytes({0x22, 0x01, 0x61, 0x22, 0x01, 0xFF, 0x22, 0x01, 0x62}),
       "io.pact.plugin.VerificationResult.output"},
      {[] { return std::make_unique<plugin::CatalogueEntry>(); },
       Bytes({0x1A, 0x05, 0x0A, 0x01, 0xFF, 0x12, 0x00}), "io.pact.plugin.CatalogueEntry.ValuesEntry.key"},
      {[] { return std::make_unique<plugin::CatalogueEntry>(); },
       Bytes({0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0xFF}),
       "io.pact.plugin.CatalogueEntry.ValuesEntry.value"},
      {[] { return std::make_unique<plugin::InteractionData>(); },
       Bytes({0x12, 0x05, 0x0A, 0x01, 0xFF, 0x12, 0x00}), "io.pact.plugin.InteractionData.MetadataEntry.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ProtobufLogCapture log;
    auto message = c.make();
    // Decoding fails as a whole, even when other text in the same input is valid.
    EXPECT_FALSE(message->ParseFromString(c.input));
    EXPECT_NE(log.Text().find(c.field), std::string::npos) << log.Text();
  }
}

// A map entry with an invalid key or value adds nothing to the map, not even a partial entry.
TEST(Wire, InvalidMapTextLeavesNoNewEntry) {
  ProtobufLogCapture log;
  for (const auto& input : {Bytes({0x1A, 0x05, 0x0A, 0x01, 0xFF, 0x12, 0x00}),
                            Bytes({0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0xFF})}) {
    plugin::CatalogueEntry entry;
    EXPECT_FALSE(entry.ParseFromString(input));
    EXPECT_TRUE(entry.values().empty()) << Hex(input);
  }
}

// Unlike text fields, a bytes field takes 0xFF without failing and without any log entry.
TEST(Wire, BinaryValueAcceptsAnyByte) {
  ProtobufLogCapture log;
  plugin::MetadataValue value;
  ASSERT_TRUE(value.ParseFromString(Bytes({0x12, 0x01, 0xFF})));
  EXPECT_EQ(value.value_case(), plugin::MetadataValue::kBinaryValue);
  EXPECT_EQ(value.binaryvalue(), "\xFF");
  EXPECT_EQ(log.Text(), "");
}

// ---- Map entries ---------------------------------------------------------------------------

TEST(Wire, RepeatedMapKeyKeepsTheLaterValueWhole) {
  plugin::CatalogueEntry first;
  (*first.mutable_values())["k"] = "1";
  plugin::CatalogueEntry second;
  (*second.mutable_values())["k"] = "2";
  plugin::CatalogueEntry strings;
  // Parsing two serialized messages back to back works like merging the second into the first, and
  // for a map a repeated key takes the later value.
  ASSERT_TRUE(strings.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  ASSERT_EQ(strings.values().size(), 1u);
  EXPECT_EQ(strings.values().at("k"), "2");

  // A message value is replaced, not merged: the earlier two rules are gone.
  plugin::InteractionResponse earlier;
  // Two rules under "k" in the earlier message; after the merge only the later single rule must
  // remain.
  auto& earlierRules = (*earlier.mutable_rules())["k"];
  earlierRules.add_rule()->set_type("a");
  earlierRules.add_rule()->set_type("b");
  plugin::InteractionResponse later;
  (*later.mutable_rules())["k"].add_rule()->set_type("c");
  plugin::InteractionResponse messages;
  ASSERT_TRUE(messages.ParseFromString(earlier.SerializeAsString() + later.SerializeAsString()));
  ASSERT_EQ(messages.rules().size(), 1u);
  ASSERT_EQ(messages.rules().at("k").rule_size(), 1);
  EXPECT_EQ(messages.rules().at("k").rule(0).type(), "c");
}

// A map entry's key and value may come in either order. Extra fields inside an entry are dropped,
// and a missing key or value reads as empty.
TEST(Wire, MapEntryInAnyFieldOrder) {
  struct Case {
    const char* name;
    std::string input;
    const char* key;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"value before key", Bytes({0x1A, 0x06, 0x12, 0x01, 0x76, 0x0A, 0x01, 0x6B}), "k", "v"},
      {"extra field dropped", Bytes({0x1A, 0x09, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76, 0x1A, 0x01, 0x78}), "k",
       "v"},
      {"key only", Bytes({0x1A, 0x03, 0x0A, 0x01, 0x6B}), "k", ""},
      {"value only", Bytes({0x1A, 0x03, 0x12, 0x01, 0x76}), "", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin::CatalogueEntry entry;
    ASSERT_TRUE(entry.ParseFromString(c.input));
    ASSERT_EQ(entry.values().size(), 1u);
    ASSERT_EQ(entry.values().count(c.key), 1u);
    EXPECT_EQ(entry.values().at(c.key), c.value);
  }
}

}  // namespace
