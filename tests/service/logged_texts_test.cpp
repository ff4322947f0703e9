// The registry of texts logged in full: a text is logged in full once while calls keep asking for
// it, the registry forgets the least recently used beyond its bound, and the references that
// stand for the texts in the log; and the log text of a message that carries such texts.
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin.pb.h"
#include "service/LoggedTexts.h"
#include "service/RequestLogText.h"

namespace {

std::string Reference(std::size_t n) { return LoggedTextReference("text", "text " + std::to_string(n)); }

TEST(LoggedTextsTest, KeepsATextInUseAndForgetsTheLeastRecentlyUsed) {
  LoggedTexts logged;
  const std::string inUse = LoggedTextReference("pact text", "the pact");
  EXPECT_FALSE(logged.LoggedBefore(inUse));
  EXPECT_TRUE(logged.LoggedBefore(inUse));
  // As verifying every interaction of a large pact does: each call adds a new text and asks for
  // the pact again.
  for (std::size_t n = 0; n < 5 * LoggedTexts::kMaxTexts; ++n) {
    EXPECT_FALSE(logged.LoggedBefore(Reference(n)));
    if (n % 10 == 9) {
      ASSERT_TRUE(logged.LoggedBefore(inUse)) << "after " << n + 1 << " other texts";
    }
  }

  // A text not asked for again is remembered while fewer than kMaxTexts others came after it.
  for (const std::size_t others : {LoggedTexts::kMaxTexts - 1, LoggedTexts::kMaxTexts}) {
    SCOPED_TRACE(others);
    LoggedTexts registry;
    const std::string once = LoggedTextReference("pact text", "asked for once");
    EXPECT_FALSE(registry.LoggedBefore(once));
    for (std::size_t n = 0; n < others; ++n) {
      registry.LoggedBefore(Reference(n));
    }
    EXPECT_EQ(registry.LoggedBefore(once), others < LoggedTexts::kMaxTexts);
  }
}

TEST(LoggedTextsTest, OneOfConcurrentCallersLogsATextInFull) {
  LoggedTexts logged;
  constexpr int kThreads = 8;
  constexpr std::size_t kTexts = 200;
  std::atomic<std::size_t> inFull{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (std::size_t n = 0; n < kTexts; ++n) {
        inFull += logged.LoggedBefore(Reference(n)) ? 0 : 1;
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(inFull, kTexts);
}

TEST(LoggedTextsTest, AReferenceNamesTheKindTheSizeAndADigestOfTheText) {
  const std::string reference = LoggedTextReference("pact text", "{\"interactions\": []}");
  EXPECT_TRUE(std::regex_match(
      reference, std::regex("<pact text of 20 bytes, digest [0-9a-f]{16}, logged in full before>")))
      << reference;
  EXPECT_EQ(LoggedTextReference("pact text", "{\"interactions\": []}"), reference);
  EXPECT_NE(LoggedTextReference("pact text", "{\"interactions\": {}}"), reference);
}

TEST(RequestLogTextTest, ShowsTheTextsLoggedBeforeByTheirReferencesAndRemembersTheOthers) {
  io::pact::plugin::VerifyInteractionRequest request;
  request.set_pact(std::string(500, 'p'));
  request.set_interactionkey("key");
  request.mutable_interactiondata()->mutable_body()->mutable_content()->set_value(std::string(500, 'd'));
  const std::string& data = request.interactiondata().body().content().value();
  const TextReference pact{request.pact(), LoggedTextReference("pact text", request.pact())};
  const TextReference interaction{data, LoggedTextReference("interaction data", data)};
  const TextReference key{request.interactionkey(), LoggedTextReference("key", request.interactionkey())};

  // Each entry: whether the pact and the interaction data show in full.
  LoggedTexts logged;
  const struct {
    std::vector<TextReference> texts;
    bool pactInFull;
    bool dataInFull;
  } calls[] = {
      {{pact}, true, true},
      {{pact, interaction}, false, true},
      {{interaction, pact}, false, false},
      {{}, true, true},
  };
  for (const auto& call : calls) {
    const std::string text = RequestLogText(request, logged, call.texts);
    EXPECT_EQ(text.find(pact.reference) == std::string::npos, call.pactInFull) << text;
    EXPECT_EQ(text.find(interaction.reference) == std::string::npos, call.dataInFull) << text;
    if (call.pactInFull && call.dataInFull) {
      EXPECT_EQ(text, request.DebugString());
    }
  }
  // A text shorter than its reference shows in full, logged before or not.
  for (int call = 0; call < 2; ++call) {
    const std::string text = RequestLogText(request, logged, {key});
    EXPECT_EQ(text.find(key.reference), std::string::npos) << text;
    EXPECT_NE(text.find("interactionKey: \"key\"\n"), std::string::npos) << text;
  }
}

}  // namespace
