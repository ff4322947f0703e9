#pragma once
// The plugin's log: one plain-text stream shared by the service, every relay participant and
// the content comparison, written from handler threads and gRPC callback threads.
//
// An entry is formatted in a buffer of its own and reaches the stream with one write, followed
// by a flush, when it ends: at std::endl or std::flush, and when its LogEntry is destroyed.
// Only that write holds the log lock, so entries never interleave and the file is current
// after each entry.
//
// An entry keeps at most kMaxLogEntryBytes of text (logging/BoundedText.h). What is streamed
// into it beyond that is counted but not kept, and the entry then ends with the marker
// "... [<n> bytes left out]" (followed by the entry's final newline, if it had one). Stream
// values into the entry rather than formatting them first: a JSON value (indented with
// `<< std::setw(2) << value`) is then never built in full.
//
// Continuing an entry: a routine may begin an entry (e.g. "[Relay] ") and, leaving it open,
// call another routine that logs to the same stream on the same thread. The first entry begun
// there takes over the open entry's text as its own beginning, so the file reads as if that
// text had been written just before it.
//
// A series of entries (e.g. all that one call logs about a pact's contents) can share a
// LogBudget: once the series has written that many bytes, the entry that does not fit is
// replaced by the budget's left-out line and later entries of the series are dropped.
//
// An entry belongs to the thread that began it. An entry left by an exception (destroyed while
// the exception passes) is dropped unwritten.
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace vexa::Tidewell::logging {

using LogStream = std::shared_ptr<std::ostream>;

// The most text one entry keeps. Far more than any ordinary pact or message logs.
constexpr std::size_t kMaxLogEntryBytes = std::size_t{1} << 20;

// The one log lock of the process, held only while an entry is written to its stream. It is
// the last lock taken: no other lock is taken while it is held. Readers of an in-memory log
// stream take it too.
std::mutex& LogLock();

// What a series of entries may write in all. Used from one thread at a time.
class LogBudget {
 public:
  // `leftOutLine` (without its newline) replaces the first entry that does not fit.
  LogBudget(std::size_t bytes, std::string leftOutLine);

  // True once an entry did not fit: the series writes nothing more.
  bool Spent() const { return spent; }

  // The text to write for an entry of the series: the entry while it fits, the left-out line
  // for the first that does not, nothing after that.
  std::string Admit(std::string entry);

 private:
  std::size_t left;
  std::string leftOutLine;
  bool spent = false;
};

// One log entry in the making:
//     LogEntry(stream) << "text " << value << std::endl;
// Code that hands the entry to a routine that writes to an std::ostream uses Stream().
class LogEntry {
 public:
  explicit LogEntry(std::ostream& stream);
  // Writes what is still unwritten, unless an exception is passing.
  ~LogEntry();

  LogEntry(LogEntry&&) noexcept;
  LogEntry& operator=(LogEntry&&) = delete;

  template <class T>
  LogEntry& operator<<(const T& value) {
    Stream() << value;
    return *this;
  }

  // Manipulators: std::endl and std::flush end the entry (write it).
  LogEntry& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    Stream() << manipulator;
    return *this;
  }

  // Makes the entry one of the series that shares `budget`, which must outlive the entry.
  LogEntry& Within(LogBudget& budget);

  // The entry's own stream (not the log's); valid while the entry lives.
  std::ostream& Stream();

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer;
};

}  // namespace vexa::Tidewell::logging
