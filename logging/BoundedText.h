#pragma once
// Text with a size limit: what is written beyond the limit is counted, not kept, and the text
// then ends with the marker "... [<n> bytes left out]". Log entries are built in one, and so are
// the texts of the replies to the Pact host, which must stay far below what a host accepts.
//
// The cut falls between UTF-8 characters: a character whose end is left out goes whole, so a cut
// text is valid UTF-8 whenever the whole text was. A final line break is kept after the marker.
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

class BoundedText : public std::streambuf {
 public:
  explicit BoundedText(std::size_t limit);

  BoundedText(const BoundedText&) = delete;
  BoundedText& operator=(const BoundedText&) = delete;

  void Append(std::string_view bytes);

  // Nothing was written since the text was last taken.
  bool Empty() const { return kept.empty() && leftOut == 0; }

  // The text, with the marker when something was left out, and a fresh start.
  std::string Take();

  // Continues the text of `other` (same limit), which starts afresh.
  void TakeOver(BoundedText& other);

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize size) override;
  int_type overflow(int_type byte) override;

 private:
  const std::size_t limit;
  std::string kept;
  std::size_t leftOut = 0;  // bytes written beyond the limit; the text is cut once non-zero
  char last = '\0';         // the last byte written
};

// `text` cut to `limit` bytes as above.
std::string CutText(std::string_view text, std::size_t limit);

}  // namespace vexa::Tidewell::logging
