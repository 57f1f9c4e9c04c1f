// The JSON module: what the library reads from servers and writes to them.
//
// - Replies are normalised by a streaming reader and a sorted writer: the text written is byte
//   for byte what the JSON library's parse-then-dump gives (no whitespace, members in ascending
//   byte order of their keys, the last of duplicate keys kept, strings and numbers as the JSON
//   library writes them), in time that grows with the reply's size alone, and without copying
//   long stretches that already stand as they are written. Small objects take a faster lane:
//   read whole, then written once in key order straight from the reply (small_value_reader.h).
//   Whatever the fast reader is not sure of is settled by the JSON library's own parser, so
//   exactly the texts it accepts are accepted.
// - A text is refused when it is not exactly one JSON value, holds a zero byte (the JSON
//   library's reader would stop there), holds a string that is not valid UTF-8, a number out of
//   range, or nests deeper than kMaxNestingDepth levels.
// - Request texts are written by the same writer, with strings that must be valid UTF-8: a
//   string that is not is refused (InvalidRequestText), where the JSON library's dump() raises
//   its type error 316.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrow {

class NormalisedText;

// Contract: the deepest nesting the library reads or writes. Part of what hosts see: a reply nested deeper
// gets the invalid-reply text, a configuration item nested deeper the invalid-item text.
inline constexpr std::size_t kMaxNestingDepth = 512;

// True for the bytes a JSON string cannot hold as they are: quotation mark, backslash and the
// control bytes below 0x20. Every other byte is written as it is.
constexpr bool NeedsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Appends `bytes` as JSON string content the way the compact form writes strings: quotation
// mark and backslash get a backslash, control bytes their short or \u00XX escape, every other
// byte (DEL, UTF-8 or not) is copied. `Out` is std::string or TextBuffer.
template <typename Out>
void AppendEscapedString(Out& out, std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `text` (a byte of 0x80 or above,
// before `textEnd`), or 0 when none starts there. Inline: the reply scan calls it for every
// sequence of UTF-8 text.
inline std::size_t Utf8SequenceLength(const char* text, const char* textEnd) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = reinterpret_cast<const unsigned char*>(textEnd);
  const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
    return p + i < end && p[i] >= low && p[i] <= high;
  };
  const unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) return within(1, 0x80, 0xBF) ? 2 : 0;
  if (lead == 0xE0) return within(1, 0xA0, 0xBF) && within(2, 0x80, 0xBF) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    return within(1, 0x80, 0xBF) && within(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead == 0xED) return within(1, 0x80, 0x9F) && within(2, 0x80, 0xBF) ? 3 : 0;
  if (lead == 0xF0) return within(1, 0x90, 0xBF) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) {
    return within(1, 0x80, 0xBF) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (lead == 0xF4) return within(1, 0x80, 0x8F) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// A request text that cannot be written: one of its strings is not valid UTF-8.
struct InvalidRequestText : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws InvalidRequestText unless `bytes` is valid UTF-8.
void RequireValidUtf8(std::string_view bytes);

// Replaces `out` with the normalised text of the one JSON value in `text` (a leading UTF-8
// byte-order mark skipped). Returns false, with `out` unspecified, when the text is refused.
// `out` may borrow long stretches from `text`: keep `text` as it is while `out` is read.
bool NormaliseJsonText(std::string_view text, NormalisedText& out);
// The same, with the finished text in a string.
bool NormaliseJsonText(std::string_view text, std::string& out);

// A text normalised while it arrives, with the same result as NormaliseJsonText on the whole:
// what has arrived is read as far as the last place ValueBoundaries told, and the rest once the
// whole text is in. The text stays where it is, and what has arrived stays as it is, until
// `out` has been read. Whatever the fast reader is not sure of is left to Finish.
class ArrivingJsonText {
 public:
  // `text` is where the text begins; `expectedBytes` its length where known (or 0).
  ArrivingJsonText(const char* text, NormalisedText& out, std::size_t expectedBytes);
  ~ArrivingJsonText();
  ArrivingJsonText(const ArrivingJsonText&) = delete;
  ArrivingJsonText& operator=(const ArrivingJsonText&) = delete;

  // Reads on as far as `end`, a place ValueBoundaries told. False once the fast reader has left
  // the text to Finish: later calls then do nothing.
  bool ReadTo(const char* end);
  // Leaves the text to Finish from here on (after ReadTo threw, say).
  void GiveUp();
  // With the whole text, which begins where this one did: returns what NormaliseJsonText would.
  bool Finish(std::string_view whole);

 private:
  struct Reading;
  std::unique_ptr<Reading> reading_;
};

}  // namespace kestrow
