/*
 * Checks that every handle-taking operation of PactFFIImpl refuses a handle object it did not
 * produce, by throwing PactFFIException with one fixed text. Empty subclasses of each abstract
 * handle base give objects of the right static type that PactFFIImpl never created. A table pairs
 * each operation's name with a lambda that calls it once on such an object. A loop then runs the
 * entries one by one, so a single run reports every operation that fails to refuse.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pact/PactFFIImpl.h"

namespace vexa::pact {
namespace {

// Handles made by some other implementation of the handle classes.
struct ForeignPact : AbstractPact {};
struct ForeignConsumer : AbstractConsumer {};
struct ForeignProvider : AbstractProvider {};
struct ForeignInteractionIterator : AbstractInteractionIterator {};
struct ForeignMessage : AbstractMessage {};
struct ForeignSynchronousMessage : AbstractSynchronousMessage {};
struct ForeignMessageContents : AbstractMessageContents {};
struct ForeignRuleIterator : AbstractMatchingRuleCategoryIterator {};
struct ForeignPactHandle : AbstractPactHandle {};

TEST(ForeignHandleTest, EveryHandleOperationRefusesAHandleItDidNotCreate) {
  PactFFIImpl ffi;
  ForeignPact pact;
  ForeignConsumer consumer;
  ForeignProvider provider;
  ForeignInteractionIterator interactions;
  ForeignMessage message;
  ForeignSynchronousMessage syncMessage;
  ForeignMessageContents contents;
  ForeignRuleIterator rules;
  ForeignPactHandle pactUnderConstruction;

  // Return values are discarded, since only whether the call throws is checked.
  // StartTransportMockServer appears twice, without and with a configuration text, so both call
  // forms are covered.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"GetConsumer", [&] { ffi.GetConsumer(pact); }},
      {"GetConsumerName", [&] { ffi.GetConsumerName(consumer); }},
      {"GetProvider", [&] { ffi.GetProvider(pact); }},
      {"GetProviderName", [&] { ffi.GetProviderName(provider); }},
      {"IterateInteractions", [&] { ffi.IterateInteractions(pact); }},
      {"NextInteraction", [&] { ffi.NextInteraction(interactions); }},
      {"GetMessageDescription", [&] { ffi.GetMessageDescription(message); }},
      {"GetMessageContents", [&] { ffi.GetMessageContents(message); }},
      {"GetPactModel", [&] { ffi.GetPactModel(pactUnderConstruction); }},
      {"GetSynchronousMessageDescription", [&] { ffi.GetSynchronousMessageDescription(syncMessage); }},
      {"GetRequestContentsText", [&] { ffi.GetRequestContentsText(syncMessage); }},
      {"GetResponseContentsText", [&] { ffi.GetResponseContentsText(syncMessage, 0); }},
      {"CountResponses", [&] { ffi.CountResponses(syncMessage); }},
      {"GetResponseContents", [&] { ffi.GetResponseContents(syncMessage, 0); }},
      {"IterateMatchingRules", [&] { ffi.IterateMatchingRules(contents, 4); }},
      {"NextMatchingRule", [&] { ffi.NextMatchingRule(rules); }},
      {"LoadPlugin", [&] { ffi.LoadPlugin(pactUnderConstruction, "any", "1.0"); }},
      {"SetSpecificationVersion", [&] { ffi.SetSpecificationVersion(pactUnderConstruction, 5); }},
      {"AddSynchronousMessage", [&] { ffi.AddSynchronousMessage(pactUnderConstruction, "any"); }},
      {"StartTransportMockServer",
       [&] { ffi.StartTransportMockServer(pactUnderConstruction, "127.0.0.1", 0, "http"); }},
      {"StartTransportMockServer with configuration",
       [&] { ffi.StartTransportMockServer(pactUnderConstruction, "127.0.0.1", 0, "http", "{}"); }},
  };
  // Each entry runs on its own, so an operation that returns normally is reported without stopping
  // the rest. An exception of any other type leaves the loop and fails the whole test.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const PactFFIException& error) {
      // The text is compared in full, so any change to the message thrown for a foreign handle
      // must be made here too.
      EXPECT_STREQ(error.what(), "Assert handle failed, was the handle created by the PactFFIImpl class?");
    }
  }
}

}  // namespace
}  // namespace vexa::pact
