// The pieces of JSON text both reply readers read the same way: strings (scanned, checked as
// UTF-8, decoded when they hold escapes the compact form writes otherwise) and numbers
// (integers kept as their digits stand, others converted as the JSON library converts them).
#pragma once

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "byte_scan.h"
#include "json.h"

namespace kestrow::tokens {

// The escapes whose two bytes are what the compact form writes for the byte they stand for: a
// string holding no other escape is written exactly as it stands in the reply.
constexpr bool IsEscapeWrittenAsIs(char c) {
  return c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// How a string's content reads, scanned from just past its opening quotation mark.
enum class StringContent {
  kAsWritten,     // its bytes are what the compact form writes: copy them as they are
  kNeedsDecoding,  // it holds an escape written otherwise (\u, \/): DecodeString
  kInvalid,        // unterminated, a control byte, a bad escape start or invalid UTF-8
};
struct ScannedString {
  StringContent content;
  const char* close;  // the closing quotation mark, for kAsWritten
};

// Scans a string 16 bytes at a time, stopping only at quotation marks, backslashes, control
// bytes and UTF-8. With `anyEscapeNeedsDecoding` (keys, which are sorted by their decoded
// bytes) every escape gives kNeedsDecoding.
KESTROW_ALWAYS_INLINE ScannedString ScanString(const char* p, const char* end, bool anyEscapeNeedsDecoding) {
  for (;;) {
    p = scan::StringStopFrom(p, end);
    if (p == end) return {StringContent::kInvalid, nullptr};
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == '"') return {StringContent::kAsWritten, p};
    if (byte == '\\') {
      if (end - p < 2) return {StringContent::kInvalid, nullptr};
      if (anyEscapeNeedsDecoding || !IsEscapeWrittenAsIs(p[1])) return {StringContent::kNeedsDecoding, nullptr};
      p += 2;
      continue;
    }
    if (byte < 0x80) return {StringContent::kInvalid, nullptr};  // a control byte
    do {  // a run of UTF-8 text
      const std::size_t length = Utf8SequenceLength(p, end);
      if (length == 0) return {StringContent::kInvalid, nullptr};
      p += length;
    } while (p != end && static_cast<unsigned char>(*p) >= 0x80);
  }
}

inline void AppendUtf8(std::string& out, std::uint32_t codePoint) {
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

// Four hex digits at `p` (before `end`) into `value`; nullptr when they are not there.
inline const char* ReadHexQuad(const char* p, const char* end, std::uint32_t& value) {
  if (end - p < 4) return nullptr;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p++;
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return nullptr;
    }
  }
  return p;
}

// Decodes the string whose content begins at `p` into `decoded` (replaced). Returns the byte
// after its closing quotation mark, or nullptr for a string the JSON library would refuse.
inline const char* DecodeString(const char* p, const char* end, std::string& decoded) {
  decoded.clear();
  for (;;) {
    const char* const stop = scan::StringStopFrom(p, end);
    decoded.append(p, stop);
    p = stop;
    if (p == end) return nullptr;
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == '"') return p + 1;
    if (byte < 0x20) return nullptr;
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(p, end);
      if (length == 0) return nullptr;
      decoded.append(p, length);
      p += length;
      continue;
    }
    if (++p == end) return nullptr;  // past the backslash
    const char escape = *p++;
    switch (escape) {
      case '"': decoded += '"'; break;
      case '\\': decoded += '\\'; break;
      case '/': decoded += '/'; break;
      case 'b': decoded += '\b'; break;
      case 'f': decoded += '\f'; break;
      case 'n': decoded += '\n'; break;
      case 'r': decoded += '\r'; break;
      case 't': decoded += '\t'; break;
      case 'u': {
        std::uint32_t codePoint = 0;
        if ((p = ReadHexQuad(p, end, codePoint)) == nullptr) return nullptr;
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return nullptr;  // a lone low surrogate
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
          if ((p = ReadHexQuad(p + 2, end, low)) == nullptr || low < 0xDC00 || low > 0xDFFF) return nullptr;
          codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(decoded, codePoint);
        break;
      }
      default:
        return nullptr;
    }
  }
}

// What a number reads as.
enum class NumberKind {
  kInteger,       // within the 64-bit ranges: written as its digits stand
  kNegativeZero,  // -0, written 0
  kFloat,         // converted (ConvertFloat) and written in the JSON library's notation
  kUnsettled,     // not a JSON number, or an integer beyond 64 bits: left to the JSON library
};
struct ScannedNumber {
  NumberKind kind;
  const char* end;
};

// Scans the number that starts at `p` (not `end`).
inline ScannedNumber ScanNumber(const char* p, const char* end) {
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || !IsDigit(*p)) return {NumberKind::kUnsettled, p};
  const char* const digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && IsDigit(*p)) ++p;
  }
  const std::string_view integer(digits, static_cast<std::size_t>(p - digits));
  bool isFloat = false;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return {NumberKind::kUnsettled, p};
    while (p != end && IsDigit(*p)) ++p;
    isFloat = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return {NumberKind::kUnsettled, p};
    while (p != end && IsDigit(*p)) ++p;
    isFloat = true;
  }
  if (isFloat) return {NumberKind::kFloat, p};
  // In range: up to 18446744073709551615, or down to -9223372036854775808 (digits of the same
  // length compare as the numbers do, there being no leading zeros).
  const std::string_view most = negative ? "9223372036854775808" : "18446744073709551615";
  if (integer.size() > most.size() || (integer.size() == most.size() && integer > most)) {
    return {NumberKind::kUnsettled, p};
  }
  if (negative && integer == "0") return {NumberKind::kNegativeZero, p};
  return {NumberKind::kInteger, p};
}

// The value of a floating-point number's text, converted as the JSON library converts it
// (strtod, with the locale's decimal point). False for a text too long or a value out of range.
inline bool ConvertFloat(std::string_view text, double& value) {
  char token[64];
  if (text.size() >= sizeof token) return false;
  std::memcpy(token, text.data(), text.size());
  token[text.size()] = '\0';
  const char* decimalPoint = std::localeconv()->decimal_point;
  if (decimalPoint != nullptr && *decimalPoint != '.') {
    if (char* point = std::strchr(token, '.')) *point = *decimalPoint;
  }
  value = std::strtod(token, nullptr);
  return std::isfinite(value);
}

// The compact form of a floating-point value: the JSON library's own notation.
std::string FloatText(double value);

// Byte order, as std::string compares keys; inline, for the short keys of small objects.
inline bool KeyLess(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}
inline bool KeyEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrow::tokens
