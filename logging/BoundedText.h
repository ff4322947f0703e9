#pragma once
// Text with a size limit: what is written beyond the limit is counted, not kept, and the text
// then ends with the marker "... [<n> bytes left out]". Log entries are built in one, and so are
// the texts of the replies to the Pact host, which must stay far below what a host accepts.
//
// The cut falls between UTF-8 characters: a character whose end is left out goes whole, so a cut
// text is valid UTF-8 whenever the whole text was. A final line break is kept after the marker.
//
// A text for the Pact host must be valid UTF-8 whatever it was built from (the host's decoder
// drops a whole reply for one string that is not): with InvalidUtf8::kEscaped, every byte that is
// not part of a well-formed UTF-8 character is written as the visible escape \xNN (e.g. the lone
// lead byte that a JSON parse error quotes from what it last read). A character may arrive in
// pieces over several writes.
//
// It is a stream buffer: stream values into it through an std::ostream (e.g. a JSON value with
// `out << value`), and a value larger than the limit is never built in full.
#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

namespace vexa::Tidewell::logging {

// The marker that stands for `bytes` bytes left out of a text.
std::string LeftOutMarker(std::size_t bytes);

// What a BoundedText does with bytes that are not UTF-8.
enum class InvalidUtf8 {
  kKept,     // kept as they are: the log file takes any byte
  kEscaped,  // each written as \xNN
};

class BoundedText : public std::streambuf {
 public:
  explicit BoundedText(std::size_t limit, InvalidUtf8 invalid = InvalidUtf8::kKept);

  BoundedText(const BoundedText&) = delete;
  BoundedText& operator=(const BoundedText&) = delete;

  void Append(std::string_view bytes);

  // Nothing was written since the text was last taken.
  bool Empty() const { return kept.empty() && leftOut == 0 && partial.empty(); }

  // The text, with the marker when something was left out, and a fresh start.
  std::string Take();

  // Continues the text of `other` (same limit and mode), which starts afresh.
  void TakeOver(BoundedText& other);

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize size) override;
  int_type overflow(int_type byte) override;

 private:
  // Keeps `bytes` within the limit, or counts them once the text is cut.
  void Keep(std::string_view bytes);
  // Append for kEscaped: checks each character before it is kept.
  void AppendEscaping(std::string_view bytes);
  void KeepEscaped(std::string_view bytes);
  // Ends a character that was begun but not finished: its bytes are escaped.
  void EscapePartial();

  const std::size_t limit;
  const InvalidUtf8 invalid;
  std::string kept;
  std::size_t leftOut = 0;  // bytes written beyond the limit; the text is cut once non-zero
  char last = '\0';         // the last byte written

  // kEscaped: a character begun by an earlier write and not finished yet, and what the rest of
  // it must be: `needed` more bytes, the next one within [low, high].
  std::string partial;
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// `text` cut to `limit` bytes as above.
std::string CutText(std::string_view text, std::size_t limit, InvalidUtf8 invalid = InvalidUtf8::kKept);

}  // namespace vexa::Tidewell::logging
