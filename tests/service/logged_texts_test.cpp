// The registry of texts logged in full: a text is logged in full once while calls keep asking for
// it, the registry forgets the least recently used beyond its bound, and the references that
// stand for the texts in the log.
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/LoggedTexts.h"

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

}  // namespace
