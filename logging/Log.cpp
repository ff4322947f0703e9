#include "logging/Log.h"

#include <exception>
#include <streambuf>
#include <string>
#include <utility>

namespace vexa::Tidewell::logging {

namespace {

bool IsUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
bool IsUtf8Lead(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0xC0; }

}  // namespace

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

// The text of one entry, up to kMaxLogEntryBytes, written to the log's stream when the entry
// ends. It has no put area: every byte streamed into the entry passes through Append.
class LogEntry::Buffer final : public std::streambuf {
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
  std::streamsize xsputn(const char* bytes, std::streamsize size) override;
  int_type overflow(int_type byte) override;
  int sync() override;

 private:
  void Append(const char* bytes, std::size_t size);

  std::ostream& target;
  std::string text;
  std::size_t leftOut = 0;  // bytes offered beyond the limit; the entry is cut once non-zero
  char last = '\0';         // the last byte offered

  // The entries open on this thread, innermost first, linked through `outer`.
  static thread_local Buffer* innermost;
  Buffer* outer;
};

thread_local LogEntry::Buffer* LogEntry::Buffer::innermost = nullptr;

LogEntry::Buffer::Buffer(std::ostream& target) : target(target), outer(innermost) {
  innermost = this;
  for (Buffer* open = outer; open != nullptr; open = open->outer) {
    if (&open->target == &target) {
      text = std::move(open->text);
      open->text.clear();
      leftOut = std::exchange(open->leftOut, 0);
      last = open->last;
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

void LogEntry::Buffer::Append(const char* bytes, std::size_t size) {
  if (size == 0) {
    return;
  }
  last = bytes[size - 1];
  if (leftOut > 0) {
    leftOut += size;
    return;
  }
  const std::size_t room = kMaxLogEntryBytes - text.size();
  if (size <= room) {
    text.append(bytes, size);
    return;
  }
  text.append(bytes, room);
  leftOut = size - room;
  // The cut falls between characters: a UTF-8 character whose end is left out goes whole.
  if (IsUtf8Continuation(bytes[room])) {
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 3 && IsUtf8Continuation(text[start - 1])) {
      --start;
    }
    if (start > 0 && IsUtf8Lead(text[start - 1])) {
      --start;
    }
    leftOut += text.size() - start;
    text.resize(start);
  }
}

std::streamsize LogEntry::Buffer::xsputn(const char* bytes, std::streamsize size) {
  Append(bytes, static_cast<std::size_t>(size));
  return size;
}

LogEntry::Buffer::int_type LogEntry::Buffer::overflow(int_type byte) {
  if (traits_type::eq_int_type(byte, traits_type::eof())) {
    return traits_type::not_eof(byte);
  }
  const char character = traits_type::to_char_type(byte);
  Append(&character, 1);
  return byte;
}

int LogEntry::Buffer::sync() {
  Write();
  return 0;
}

void LogEntry::Buffer::Write() {
  if (text.empty() && leftOut == 0) {
    return;
  }
  std::string entry = std::move(text);
  text.clear();
  if (leftOut > 0) {
    // The marker stands for what was left out; a final newline still ends the entry.
    const bool endsLine = last == '\n';
    const std::size_t left = endsLine ? leftOut - 1 : leftOut;
    if (left > 0) {
      entry += "... [" + std::to_string(left) + " bytes left out]";
    }
    if (endsLine) {
      entry += '\n';
    }
    leftOut = 0;
  }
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
