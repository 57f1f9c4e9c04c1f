#include "json.h"

#include "sorted_writer.h"
#include "reader.h"
#include "normalised_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kestrow {
namespace {

// The escape the compact form writes for `byte`, or an empty view when the byte is copied.
std::string_view EscapeFor(unsigned char byte) {
  static constexpr char kControlEscapes[32][7] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  if (byte < 0x20) return kControlEscapes[byte];
  if (byte == '"') return "\\\"";
  if (byte == '\\') return "\\\\";
  return {};
}

bool NeedsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

}  // namespace

std::size_t Utf8SequenceLength(const char* text, const char* textEnd) {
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

namespace {

void AppendCompact(std::string& out, const nlohmann::json& value);

void AppendCompactString(std::string& out, const std::string& text) {
  for (const char* p = text.data(); p != text.data() + text.size();) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(p, text.data() + text.size());
    if (length == 0) throw InvalidRequestText("request text is not valid UTF-8");
    p += length;
  }
  out += '"';
  AppendEscapedString(out, text);
  out += '"';
}

void AppendCompact(std::string& out, const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendCompactString(out, key);
        out += ':';
        AppendCompact(out, member);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        AppendCompact(out, value[i]);
      }
      out += ']';
      return;
    }
    case value_t::string:
      AppendCompactString(out, value.get_ref<const std::string&>());
      return;
    case value_t::number_integer:
    case value_t::number_unsigned: {
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    default:  // null, booleans, floating-point numbers: written by the JSON library itself
      out += value.dump();
      return;
  }
}

}  // namespace

std::string CompactText(const nlohmann::json& document) {
  std::string text;
  text.reserve(256);  // most requests fit: one allocation instead of a string of regrowths
  AppendCompact(text, document);
  return text;
}

void AppendEscapedString(std::string& out, std::string_view bytes) {
  const char* run = bytes.data();
  const char* const end = run + bytes.size();
  for (const char* cursor = run; cursor != end; ++cursor) {
    const auto byte = static_cast<unsigned char>(*cursor);
    if (!NeedsEscape(byte)) continue;
    out.append(run, cursor);
    out.append(EscapeFor(byte));
    run = cursor + 1;
  }
  out.append(run, end);
}

bool NormaliseJsonText(std::string_view text, NormalisedText& out) {
  out.Clear();
  out.Reserve(text.size());
  // The JSON library's lexer reads a zero byte as the end of input and would accept whatever
  // follows it; a zero byte is never part of a JSON text.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  CompactSortedWriter writer(out);
  if (!ScanJsonText(text, writer)) {
    // Whatever the fast reader is not sure of is settled by the JSON library's own parser, so
    // that exactly the texts it accepts are accepted, with the same result.
    writer.Restart();
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &writer,
                                   nlohmann::json::input_format_t::json, /*strict=*/true)) {
      return false;
    }
  }
  writer.Finish();
  return true;
}

bool NormaliseJsonText(std::string_view text, std::string& out) {
  NormalisedText normalised;
  const bool accepted = NormaliseJsonText(text, normalised);
  out = accepted ? normalised.ToString() : std::string();
  return accepted;
}

nlohmann::json ParseJsonText(std::string_view text) {
  const auto refuseDeepNesting = [](int depth, nlohmann::json::parse_event_t event,
                                    nlohmann::json& /*parsed*/) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kMaxNestingDepth) {
      throw std::length_error("JSON text nested too deeply");
    }
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), refuseDeepNesting);
}

}  // namespace kestrow
