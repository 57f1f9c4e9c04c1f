#include "json_text.h"

#include "compact_sorted_writer.h"
#include "json_scanner.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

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

bool NormaliseJsonText(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  // The JSON library's lexer reads a zero byte as the end of input and would accept whatever
  // follows it; a zero byte is never part of a JSON text.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  CompactSortedWriter writer(out);
  if (ScanJsonText(text, writer)) return true;
  // Whatever the fast reader is not sure of is settled by the JSON library's own parser, so
  // that exactly the texts it accepts are accepted, with the same result.
  writer.Restart();
  return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &writer,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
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
