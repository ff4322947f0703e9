// Helpers shared by the wire-protocol tests: byte strings written as hex lists, and a capture of
// what the Protocol Buffers library logs (it reports invalid UTF-8 there, naming the field).
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace wire_test {

inline std::string Bytes(std::initializer_list<std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// "0A 01 61": easier to compare by eye in a failure report than raw bytes.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

// Collects every line the Protocol Buffers library logs while the capture lives, instead of
// printing it, and puts the previous handler back afterwards. The library takes a plain
// function as handler, so the lines are kept in one store for the whole process.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture() {
    Clear();
    previous = google::protobuf::SetLogHandler(&Collect);
  }
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous); }
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(Store().mutex);
    return Store().lines;
  }

  std::string Text() const {
    std::string text;
    for (const auto& line : Lines()) text += line + "\n";
    return text;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(Store().mutex);
    Store().lines.clear();
  }

 private:
  struct LineStore {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  static LineStore& Store() {
    static LineStore store;
    return store;
  }
  static void Collect(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    std::lock_guard<std::mutex> lock(Store().mutex);
    Store().lines.push_back(message);
  }

  google::protobuf::LogHandler* previous = nullptr;
};

}  // namespace wire_test
