#include "logging/Log.h"

#include <exception>
#include <string>
#include <utility>

#include "logging/BoundedText.h"

namespace vexa::Tidewell::logging {

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

// The text of one entry, up to kMaxLogEntryBytes, written to the log's stream when the entry
// ends. It has no put area: every byte streamed into the entry passes through Append.
class LogEntry::Buffer final : public BoundedText {
 public:
  // Joins the entries open on this thread and takes over the text of the innermost one that
  // writes to the same stream.
  explicit Buffer(std::ostream& target);
  ~Buffer() override;

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Writes the unwritten text, if any, to the log's stream with one write and a flush, and
  // starts the next entry empty.
  void Write();

  // Exceptions in flight when the entry began: more at its end means one is passing.
  const int exceptionsAtStart = std::uncaught_exceptions();
  // The budget of the entry's series, if it belongs to one.
  LogBudget* budget = nullptr;
  // The stream that formats into this buffer.
  std::ostream stream{this};

 protected:
  int sync() override;

 private:
  std::ostream& target;

  // The entries open on this thread, innermost first, linked through `outer`.
  static thread_local Buffer* innermost;
  Buffer* outer;
};

thread_local LogEntry::Buffer* LogEntry::Buffer::innermost = nullptr;

LogEntry::Buffer::Buffer(std::ostream& target)
    : BoundedText(kMaxLogEntryBytes), target(target), outer(innermost) {
  innermost = this;
  for (Buffer* open = outer; open != nullptr; open = open->outer) {
    if (&open->target == &target) {
      TakeOver(*open);
      break;
    }
  }
}

LogEntry::Buffer::~Buffer() {
  if (innermost == this) {
    innermost = outer;
    return;
  }
  for (Buffer* inner = innermost; inner != nullptr; inner = inner->outer) {
    if (inner->outer == this) {
      inner->outer = outer;
      return;
    }
  }
}

int LogEntry::Buffer::sync() {
  Write();
  return 0;
}

void LogEntry::Buffer::Write() {
  if (Empty()) {
    return;
  }
  std::string entry = Take();
  if (budget != nullptr) {
    entry = budget->Admit(std::move(entry));
    if (entry.empty()) {
      return;
    }
  }
  std::lock_guard<std::mutex> lock(LogLock());
  target.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  target.flush();
}

LogBudget::LogBudget(std::size_t bytes, std::string leftOutLine)
    : left(bytes), leftOutLine(std::move(leftOutLine)) {}

std::string LogBudget::Admit(std::string entry) {
  if (spent) {
    return "";
  }
  if (entry.size() > left) {
    spent = true;
    return leftOutLine + "\n";
  }
  left -= entry.size();
  return entry;
}

LogEntry::LogEntry(std::ostream& stream) : buffer(std::make_unique<Buffer>(stream)) {}

LogEntry::~LogEntry() {
  if (!buffer || std::uncaught_exceptions() > buffer->exceptionsAtStart) {
    return;
  }
  try {
    buffer->Write();
  } catch (...) {
    // Out of memory for the marker: the entry is lost, the caller goes on.
  }
}

LogEntry::LogEntry(LogEntry&&) noexcept = default;

LogEntry& LogEntry::Within(LogBudget& budget) {
  buffer->budget = &budget;
  return *this;
}

std::ostream& LogEntry::Stream() { return buffer->stream; }

}  // namespace vexa::Tidewell::logging
