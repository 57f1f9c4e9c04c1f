#include "reader.h"

#include "byte_scan.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestrow {
namespace {

// The escapes whose two bytes are what the compact form writes for the byte they stand for: a
// string holding no other escape is written exactly as it stands in the reply.
constexpr bool IsEscapeWrittenAsIs(char c) {
  return c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

class Scanner {
 public:
  Scanner(std::string_view text, CompactSortedWriter& writer)
      : p_(text.data()), end_(text.data() + text.size()), writer_(writer) {}

  bool Run();

 private:
  void SkipWhitespace() { p_ = scan::WhitespaceEnd(p_, end_); }
  bool Value(bool& opened);
  bool Open(bool isObject, bool& opened);
  bool AfterValue(bool& finished);
  bool KeyAndColon();
  bool String(bool isKey);
  bool StringWithEscapes(const char* start, bool isKey);
  bool HexQuad(std::uint32_t& value);
  bool Number();
  bool Literal(std::string_view word);

  const char* p_;
  const char* const end_;
  CompactSortedWriter& writer_;
  std::vector<char> open_;  // '{' or '[' for each open container
  std::string decoded_;
  bool afterComma_ = false;           // an array's comma was the last byte read before this value
  const char* commaAt_ = nullptr;     // where that comma stands
  const char* verbatimFrom_ = nullptr;  // where the value being read begins as the writer writes it
};

bool Scanner::Run() {
  if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
    if (end_ - p_ < 3 || std::memcmp(p_, "\xEF\xBB\xBF", 3) != 0) return false;
    p_ += 3;
  }
  // Iterative, so that deep nesting costs heap, not stack: a host thread may have little.
  for (;;) {
    bool opened = false;
    if (!Value(opened)) return false;
    if (opened) continue;  // the container's first value comes next
    bool finished = false;
    if (!AfterValue(finished)) return false;
    if (finished) return true;
  }
}

// One value. A container that is not empty is only opened here (`opened` set); its values
// follow in later rounds.
bool Scanner::Value(bool& opened) {
  SkipWhitespace();
  if (p_ == end_) return false;
  // An array's element may already stand as the writer writes it: from the quote for the first
  // element, from the separating comma for a later one when nothing stands between the two.
  verbatimFrom_ = nullptr;
  if (!open_.empty() && open_.back() == '[') {
    if (!afterComma_) {
      verbatimFrom_ = p_;
    } else if (commaAt_ + 1 == p_) {
      verbatimFrom_ = commaAt_;
    }
  }
  afterComma_ = false;
  switch (*p_) {
    case '{':
      return Open(true, opened);
    case '[':
      return Open(false, opened);
    case '"':
      return String(false);
    case 't':
      return Literal("true") && writer_.Literal("true");
    case 'f':
      return Literal("false") && writer_.Literal("false");
    case 'n':
      return Literal("null") && writer_.Literal("null");
    default:
      return Number();
  }
}

// An object or array: an empty one is closed at once; another is left open (`opened` set), with
// an object's first key read.
bool Scanner::Open(bool isObject, bool& opened) {
  ++p_;
  if (!(isObject ? writer_.StartObject() : writer_.StartArray())) return false;
  SkipWhitespace();
  if (p_ != end_ && *p_ == (isObject ? '}' : ']')) {
    ++p_;
    return isObject ? writer_.EndObject() : writer_.EndArray();
  }
  open_.push_back(isObject ? '{' : '[');
  opened = true;
  return !isObject || KeyAndColon();
}

// After a value: closes containers until a comma starts the next value, or the text ends.
bool Scanner::AfterValue(bool& finished) {
  for (;;) {
    SkipWhitespace();
    if (open_.empty()) {
      finished = p_ == end_;
      return finished;
    }
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == ',') {
      if (open_.back() != '[') return KeyAndColon();
      afterComma_ = true;
      commaAt_ = p_ - 1;
      return true;
    }
    if (c == '}' && open_.back() == '{') {
      open_.pop_back();
      writer_.EndObject();
    } else if (c == ']' && open_.back() == '[') {
      open_.pop_back();
      writer_.EndArray();
    } else {
      return false;
    }
  }
}

bool Scanner::KeyAndColon() {
  SkipWhitespace();
  if (p_ == end_ || *p_ != '"' || !String(true)) return false;
  SkipWhitespace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

// A string read 16 bytes at a time, stopping only at quotation marks, backslashes, control
// bytes and UTF-8. A value whose escapes are all written as they stand (\" \\ \n and the like)
// is passed on as its own bytes; a key with any escape, or a value with \u or \/, is decoded.
// The loop runs on a local pointer: a byte read through p_ could alias p_ itself, and the
// compiler would then write p_ back on every byte.
bool Scanner::String(bool isKey) {
  const char* const start = ++p_;
  const char* p = start;
  for (;;) {
    p = scan::StringStopFrom(p, end_);
    if (p == end_) return false;
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == '"') break;
    if (byte == '\\') {
      if (end_ - p < 2) return false;
      if (isKey || !IsEscapeWrittenAsIs(p[1])) return StringWithEscapes(start, isKey);
      p += 2;
      continue;
    }
    if (byte < 0x80) return false;  // a control byte
    do {  // a run of UTF-8 text
      const std::size_t length = Utf8SequenceLength(p, end_);
      if (length == 0) return false;
      p += length;
    } while (p != end_ && static_cast<unsigned char>(*p) >= 0x80);
  }
  const std::string_view text(start, static_cast<std::size_t>(p - start));
  p_ = p + 1;
  if (isKey) return writer_.KeyInText(text);
  // Quotes and bytes as they are written: written as they stand, with the comma before them.
  if (verbatimFrom_ != nullptr) {
    return writer_.VerbatimArrayElement(verbatimFrom_, static_cast<std::size_t>(p_ - verbatimFrom_));
  }
  return writer_.StringAsWritten(text);
}

// Decodes the string that begins at `start` into decoded_, from its first byte.
bool Scanner::StringWithEscapes(const char* start, bool isKey) {
  decoded_.clear();
  p_ = start;
  for (;;) {
    const char* const stop = scan::StringStopFrom(p_, end_);
    decoded_.append(p_, stop);
    p_ = stop;
    if (p_ == end_) return false;
    const auto byte = static_cast<unsigned char>(*p_);
    if (byte == '"') {
      ++p_;
      return isKey ? writer_.KeyNeedingEscape(decoded_) : writer_.String(decoded_);
    }
    if (byte < 0x20) return false;
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(p_, end_);
      if (length == 0) return false;
      decoded_.append(p_, length);
      p_ += length;
      continue;
    }
    if (++p_ == end_) return false;  // past the backslash
    const char escape = *p_++;
    switch (escape) {
      case '"': decoded_ += '"'; break;
      case '\\': decoded_ += '\\'; break;
      case '/': decoded_ += '/'; break;
      case 'b': decoded_ += '\b'; break;
      case 'f': decoded_ += '\f'; break;
      case 'n': decoded_ += '\n'; break;
      case 'r': decoded_ += '\r'; break;
      case 't': decoded_ += '\t'; break;
      case 'u': {
        std::uint32_t codePoint = 0;
        if (!HexQuad(codePoint)) return false;
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return false;  // a lone low surrogate
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!HexQuad(low) || low < 0xDC00 || low > 0xDFFF) return false;
          codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(decoded_, codePoint);
        break;
      }
      default:
        return false;
    }
  }
}

bool Scanner::HexQuad(std::uint32_t& value) {
  if (end_ - p_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

bool Scanner::Literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

// Integers within the 64-bit ranges are written as their digits stand; other numbers are
// converted as the JSON library converts them (strtod, with the locale's decimal point), and any
// that does not fit is left to the library.
bool Scanner::Number() {
  const char* const start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !IsDigit(*p_)) return false;
  const char* const digits = p_;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  const std::string_view integer(digits, static_cast<std::size_t>(p_ - digits));
  bool isFloat = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    isFloat = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    isFloat = true;
  }
  if (!isFloat) {
    // In range: up to 18446744073709551615, or down to -9223372036854775808 (digits of the same
    // length compare as the numbers do, there being no leading zeros).
    const std::string_view most = negative ? "9223372036854775808" : "18446744073709551615";
    if (integer.size() > most.size() || (integer.size() == most.size() && integer > most)) return false;
    if (negative && integer == "0") return writer_.Integer(0);  // -0 is written 0
    return writer_.Literal(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  }
  char token[64];
  const auto length = static_cast<std::size_t>(p_ - start);
  if (length >= sizeof token) return false;
  std::memcpy(token, start, length);
  token[length] = '\0';
  const char* decimalPoint = std::localeconv()->decimal_point;
  if (decimalPoint != nullptr && *decimalPoint != '.') {
    if (char* point = std::strchr(token, '.')) *point = *decimalPoint;
  }
  const double value = std::strtod(token, nullptr);
  if (!std::isfinite(value)) return false;
  return writer_.Float(value);
}

}  // namespace

bool ScanJsonText(std::string_view text, CompactSortedWriter& writer) {
  return Scanner(text, writer).Run();
}

}  // namespace kestrow
