// The oracle the JSON module is held to: the JSON library's own parse (strict, no callback but
// the nesting limit), then dump() with its default arguments.
#pragma once

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace kestrow::test {

// The document of one complete JSON text; throws for a malformed one, and std::length_error for
// one nested deeper than the library reads.
inline nlohmann::json ParseStrictly(std::string_view text) {
  const auto refuseDeepNesting = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kMaxNestingDepth) throw std::length_error("nested too deeply");
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), refuseDeepNesting);
}

// Parse-then-dump, or nullopt where the library must refuse the text (a zero byte included).
inline std::optional<std::string> ParseThenDump(std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  try {
    return ParseStrictly(text).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrow::test
