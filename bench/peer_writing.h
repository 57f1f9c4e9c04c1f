// What every peer writes with: the library's string escaping, integers and floats as dump()
// writes them, and the sorting of an object's members by key. One way for all the peers, so that
// they differ in how they read a reply, not in how they write it.
//
// In an unnamed namespace: the On-Demand peer is compiled for more than one processor kernel
// (peers_ondemand.cpp), and each of its builds keeps a copy of its own, never one made for
// another kernel.
#pragma once

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace kestrow::bench {
namespace {

// The compact form's string escapes (as dump() writes them), with the library's own writing:
// runs of plain bytes found 16 at a time and appended whole, so that the peers and the library
// differ in their reading, not in how they write a string.
void AppendString(std::string& out, std::string_view bytes) {
  out += '"';
  AppendEscapedString(out, bytes);
  out += '"';
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void AppendFloat(std::string& out, double value) { out += nlohmann::json(value).dump(); }

// Members of one object in key order, the last of equal keys kept: what a parsed document holds.
template <typename Value>
struct Members {
  std::vector<std::pair<std::string_view, Value>> all;
  // By key, members of equal keys in the order they came.
  void Sort() {
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // In key order already, no key twice: as they came is as they are written.
  bool InKeyOrder() const {
    return std::adjacent_find(all.begin(), all.end(),
                              [](const auto& a, const auto& b) { return !(a.first < b.first); }) == all.end();
  }
  // Once sorted: the member at `i` gives way to a later one of the same key.
  bool Superseded(std::size_t i) const { return i + 1 < all.size() && all[i].first == all[i + 1].first; }
  template <typename Write>
  void WriteSorted(std::string& out, Write&& write) {
    Sort();
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (Superseded(i)) continue;
      if (!first) out += ',';
      first = false;
      AppendString(out, all[i].first);
      out += ':';
      write(all[i].second);
    }
    out += '}';
  }
};

}  // namespace
}  // namespace kestrow::bench
