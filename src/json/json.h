// JSON text helpers shared by the request builders and the reply path.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrow {

class NormalisedText;

// Deeper documents are refused: serialising them recursively would exhaust the stack.
inline constexpr std::size_t kMaxNestingDepth = 512;

// Appends `bytes` as JSON string content the way the compact form writes strings: quotation
// mark and backslash get a backslash, control bytes their short or \u00XX escape, every other
// byte (DEL, UTF-8 or not) is copied.
void AppendEscapedString(std::string& out, std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `p` (a byte of 0x80 or above,
// before `end`), or 0 when none starts there.
std::size_t Utf8SequenceLength(const char* p, const char* end);

// A request text that cannot be serialised: one of its strings is not valid UTF-8.
struct InvalidRequestText : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Serialises a document in the compact form, byte for byte as the JSON library's dump() with its
// default arguments writes it. Throws InvalidRequestText where dump() raises its type error 316.
std::string CompactText(const nlohmann::json& document);

// Replaces `out` with the compact text of the one JSON value in `text`: no whitespace, object
// members in ascending byte order of their keys (the last of duplicate keys wins), strings and
// numbers as the JSON library writes them. A leading UTF-8 byte-order mark is skipped. Returns
// false, with `out` unspecified, when `text` is not exactly one JSON value, holds a zero byte or
// nests deeper than kMaxNestingDepth.
bool NormaliseJsonText(std::string_view text, NormalisedText& out);
// The same, with the finished text in a string.
bool NormaliseJsonText(std::string_view text, std::string& out);

// Parses one complete JSON text (strict, byte-order mark skipped) into a document. Throws the
// JSON library's exceptions for malformed text, and std::length_error for nesting deeper than
// kMaxNestingDepth.
nlohmann::json ParseJsonText(std::string_view text);

}  // namespace kestrow
