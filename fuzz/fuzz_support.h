// Shared by the fuzz targets: splitting an input into texts, and the oracle for a reply.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/parse_then_dump.h"

namespace kestrow::fuzz {

// The zero-separated texts of an input (C strings cannot hold a zero byte).
inline std::vector<std::string> SplitAtZeros(const std::uint8_t* data, std::size_t size, std::size_t most) {
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (texts.size() == most) break;
      texts.emplace_back();
    } else {
      texts.back() += static_cast<char>(data[i]);
    }
  }
  return texts;
}

// Parse-then-dump, the form the reply path must reproduce; nullopt where it must refuse.
inline std::optional<std::string> ReferenceNormalisation(std::string_view body) {
  return test::ParseThenDump(body);
}

}  // namespace kestrow::fuzz
