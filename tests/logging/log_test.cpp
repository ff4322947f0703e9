// Log entries: one write per entry, whole under concurrent writers, the size limit and its
// marker, continuing an open entry, entries left by an exception, and budgets of entries.
#include <iomanip>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "support/DeepJson.h"

namespace vexa::Tidewell::test {
namespace {

using logging::kMaxLogEntryBytes;
using logging::LogBudget;
using logging::LogEntry;

// A log stream that records each write and each flush it receives, in order.
class RecordingStream {
 public:
  // The ostream writes through Buffer, so every insertion reaches xsputn or overflow, and every
  // flush, std::endl included, reaches sync.
  std::ostream& Stream() { return stream; }

  // "write <text>" and "flush", one per call.
  std::vector<std::string> Events() const {
    // The lock keeps the copy whole while writer threads append. The copy is returned so callers
    // can iterate without holding the lock.
    std::lock_guard<std::mutex> lock(buffer.mutex);
    return buffer.events;
  }

  // Keeps only write events and drops their 6-byte "write " prefix, so "write abc\n" gives
  // "abc\n". Flushes are skipped.
  std::vector<std::string> Writes() const {
    std::vector<std::string> writes;
    for (const std::string& event : Events()) {
      // rfind starting at position 0 matches the prefix only at the start of the event.
      if (event.rfind("write ", 0) == 0) {
        writes.push_back(event.substr(6));
      }
    }
    return writes;
  }

 private:
  struct Buffer : std::streambuf {
    // A block handed over in one call becomes one event, which is how the tests tell one write
    // from several.
    std::streamsize xsputn(const char* bytes, std::streamsize size) override {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("write " + std::string(bytes, static_cast<std::size_t>(size)));
      return size;
    }
    // No put area is ever set, so each single character put by the stream lands here and is
    // recorded as its own one-byte write. Failure returns eof, so the stream can mark itself bad.
    int_type overflow(int_type byte) override {
      const char character = traits_type::to_char_type(byte);
      return xsputn(&character, 1) == 1 ? byte : traits_type::eof();
    }
    // Returning 0 reports success, so flushing leaves the stream usable.
    int sync() override {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("flush");
      return 0;
    }

    // mutable so that the const Events can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> events;
  };

  Buffer buffer;
  // Declared after buffer, so buffer is constructed before the stream takes its address.
  std::ostream stream{&buffer};
};

using Events = std::vector<std::string>;

TEST(LogEntryTest, EntryReachesTheStreamWithOneWriteAndAFlushWhenItEnds) {
  RecordingStream log;
  {
    LogEntry entry(log.Stream());
    entry << "count " << 3 << ", ratio " << 0.5 << ", flag " << true << ' ';
    // Nothing may reach the stream yet: the entry holds its text until std::endl or its end.
    EXPECT_TRUE(log.Events().empty()) << "written before the entry ended";
    entry << nlohmann::json{{"a", 1}} << std::endl;
    // Without boolalpha, true prints as 1. The json value prints compactly, and the whole line
    // arrives as one write followed by one flush.
    EXPECT_EQ(log.Events(), (Events{"write count 3, ratio 0.5, flag 1 {\"a\":1}\n", "flush"}));
    entry << "next\n";
  }
  // An entry without std::endl is written when its LogEntry goes.
  EXPECT_EQ(log.Events(),
            (Events{"write count 3, ratio 0.5, flag 1 {\"a\":1}\n", "flush", "write next\n", "flush"}));

  // The temporary dies at the end of the statement. With nothing in it, it adds neither a write
  // nor a flush, so the count stays at 4.
  LogEntry{log.Stream()};  // an empty entry writes nothing
  EXPECT_EQ(log.Events().size(), 4u);
}

// 8 threads times 200 entries gives 1600 writes. A torn or merged line fails the parse or the
// exact comparison.
TEST(LogEntryTest, ConcurrentEntriesAreWrittenWholeAndNoneIsLost) {
  RecordingStream log;
  static constexpr int kThreads = 8;
  static constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEntries; ++i) {
        LogEntry(log.Stream()) << "thread " << t << " entry " << i << " of " << kEntries << std::endl;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  const auto writes = log.Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kEntries));
  // Each thread writes its entries in order, so the next line from thread t must be entry next[t].
  std::vector<int> next(kThreads, 0);  // each thread's entries arrive in its own order
  for (const std::string& line : writes) {
    int t = -1;
    int i = -1;
    // sscanf must read both numbers. Text interleaved from another thread breaks this or the
    // equality below.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d entry %d of", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " entry " + std::to_string(next[t]) + " of " +
                        std::to_string(kEntries) + "\n");
    ++next[t];
  }
}

// While an entry for a stream is still open on a thread, later entries for that stream on that
// thread are appended to it, and the open entry is written as part of the first one to end.
TEST(LogEntryTest, OpenEntryIsContinuedByTheNextEntryForTheSameStreamOnTheSameThread) {
  RecordingStream log;
  RecordingStream other;
  {
    LogEntry prefix(log.Stream());
    prefix << "[Relay] ";
    LogEntry(other.Stream()) << "elsewhere" << std::endl;  // another stream: no continuation
    // Another thread gets no continuation, so its entry is written at once and comes first.
    std::thread([&log] { LogEntry(log.Stream()) << "another thread" << std::endl; }).join();

    // Joins the open "[Relay] " prefix, giving the single write "[Relay] Comparing $\n".
    LogEntry(log.Stream()) << "Comparing $" << std::endl;
    // The previous std::endl ended the continued entry, so this one starts afresh.
    LogEntry(log.Stream()) << "   Found 0 rules: " << std::endl;
  }
  EXPECT_EQ(log.Writes(), (Events{"another thread\n", "[Relay] Comparing $\n", "   Found 0 rules: \n"}));
  EXPECT_EQ(other.Writes(), (Events{"elsewhere\n"}));

  // An open entry handed back from a function is continued all the same.
  const auto begin = [&log] {
    // The entry is moved out of the lambda still open, and it keeps its continuation role.
    LogEntry entry(log.Stream());
    entry << "[Relay] ";
    return entry;
  };
  {
    LogEntry entry = begin();
    // Continues the moved entry, giving "[Relay] inner\n" as the fourth write, after the three
    // above.
    LogEntry(log.Stream()) << "inner" << std::endl;
    // The open text went out with "inner", so "tail" is written alone.
    entry << "tail" << std::endl;
  }
  EXPECT_EQ(log.Writes().back(), "tail\n");
  EXPECT_EQ(log.Writes().at(3), "[Relay] inner\n");
}

TEST(LogEntryTest, EntryLeftByAnExceptionIsDropped) {
  RecordingStream log;
  try {
    // The destructor runs during unwinding and discards "half"; "whole" was already written by
    // std::endl.
    LogEntry entry(log.Stream());
    entry << "whole" << std::endl;
    entry << "half";
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
    LogEntry(log.Stream()) << "in the handler" << std::endl;
  }
  EXPECT_EQ(log.Writes(), (Events{"whole\n", "in the handler\n"}));
}

TEST(LogEntryTest, EntryLongerThanTheLimitIsCutWithAMarker) {
  const std::string full(kMaxLogEntryBytes, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string written;
  };
  // Marker rule: the cut part's byte count goes in "... [N bytes left out]", and a final newline
  // stays after it. In "over in many pieces", limit-1 bytes plus 'a' fill the limit, so 'b' and
  // 999 'c' make 1000 bytes left out. A 2-byte character that would straddle the limit is dropped
  // whole.
  const std::vector<Case> cases = {
      {"at the limit", {full, "\n"}, full + "\n"},
      {"one byte over", {full, "y\n"}, full + "... [1 bytes left out]\n"},
      {"over without a newline", {full, std::string(10, 'y')}, full + "... [10 bytes left out]"},
      {"over in many pieces",
       {full.substr(1), "ab", std::string(999, 'c'), "\n"},
       full.substr(1) + "a... [1000 bytes left out]\n"},
      // A UTF-8 character across the limit goes whole.
      {"a character across the limit",
       {full.substr(1), "\xc3\xa9", "\n"},
       full.substr(1) + "... [2 bytes left out]\n"},
      {"a character ending at the limit",
       {full.substr(2), "\xc3\xa9", "z\n"},
       full.substr(2) + "\xc3\xa9... [1 bytes left out]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStream log;
    {
      // The scope ends without std::endl, so the destructor does the write.
      LogEntry entry(log.Stream());
      for (const std::string& piece : c.pieces) {
        entry << piece;
      }
    }
    const auto writes = log.Writes();
    ASSERT_EQ(writes.size(), 1u);
    // Comparing with == keeps gtest from printing huge strings; a failure shows only the tail from
    // limit-8 on.
    EXPECT_TRUE(writes[0] == c.written) << writes[0].substr(kMaxLogEntryBytes - 8);
  }
}

// An indented dump of this value is about 50 MB; it is never built in full.
TEST(LogEntryTest, JsonValueIsStreamedThroughTheLimit) {
  const nlohmann::json value = DeepAndWide(500, 50000);
  const std::string indented = value.dump(2);

  RecordingStream log;
  // std::setw(2) asks nlohmann::json for two-space indentation. The entry cuts the stream at the
  // limit as it goes.
  LogEntry(log.Stream()) << "Value " << std::setw(2) << value << std::endl;

  const auto writes = log.Writes();
  ASSERT_EQ(writes.size(), 1u);
  // "Value " uses 6 bytes of the limit, so the dump keeps limit-6 bytes and the marker counts the
  // rest of indented.
  const std::size_t kept = kMaxLogEntryBytes - 6;
  EXPECT_TRUE(writes[0] == "Value " + indented.substr(0, kept) + "... [" +
                               std::to_string(indented.size() - kept) + " bytes left out]\n");
}

// Newlines count toward the budget: "12345\n" (6) plus "abc\n" (4) exactly fill 10. "x\n" would
// reach 12, so the closing text is written once in its place and the budget is spent. "y" is then
// dropped silently, and entries outside the series are never counted.
TEST(LogBudgetTest, EntriesOfASeriesAreWrittenUntilOneDoesNotFit) {
  RecordingStream log;
  LogBudget budget(10, "(the rest is left out)");
  LogEntry(log.Stream()).Within(budget) << "12345" << std::endl;
  LogEntry(log.Stream()).Within(budget) << "abc" << std::endl;  // exactly fills the budget
  EXPECT_FALSE(budget.Spent());
  LogEntry(log.Stream()) << "not in the series" << std::endl;
  LogEntry(log.Stream()).Within(budget) << "x" << std::endl;
  EXPECT_TRUE(budget.Spent());
  LogEntry(log.Stream()).Within(budget) << "y" << std::endl;
  LogEntry(log.Stream()) << "after" << std::endl;

  EXPECT_EQ(log.Writes(),
            (Events{"12345\n", "abc\n", "not in the series\n", "(the rest is left out)\n", "after\n"}));
}

}  // namespace
}  // namespace vexa::Tidewell::test
