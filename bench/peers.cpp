#include "peers.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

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
  template <typename Write>
  void WriteSorted(std::string& out, Write&& write) {
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i + 1 < all.size() && all[i].first == all[i + 1].first) continue;
      if (!first) out += ',';
      first = false;
      AppendString(out, all[i].first);
      out += ':';
      write(all[i].second);
    }
    out += '}';
  }
};

class SimdjsonPeer final : public Peer {
 public:
  void Load(std::string_view reply) override { reply_ = simdjson::padded_string(reply); }
  bool Normalise(std::string& out) override {
    out.clear();
    simdjson::dom::element root;
    if (parser_.parse(reply_).get(root) != simdjson::SUCCESS) return false;
    Write(out, root, 0);
    return true;
  }

 private:
  void Write(std::string& out, simdjson::dom::element value, std::size_t depth) {
    using Type = simdjson::dom::element_type;
    switch (value.type()) {
      case Type::OBJECT: {
        if (scratch_.size() <= depth) scratch_.resize(depth + 1);
        auto& members = scratch_[depth];
        members.all.clear();
        for (const auto field : simdjson::dom::object(value)) members.all.emplace_back(field.key, field.value);
        members.WriteSorted(out, [&](simdjson::dom::element member) { Write(out, member, depth + 1); });
        return;
      }
      case Type::ARRAY: {
        out += '[';
        bool first = true;
        for (const auto element : simdjson::dom::array(value)) {
          if (!first) out += ',';
          first = false;
          Write(out, element, depth + 1);
        }
        out += ']';
        return;
      }
      case Type::STRING: AppendString(out, std::string_view(value)); return;
      case Type::INT64: AppendInteger(out, int64_t(value)); return;
      case Type::UINT64: AppendInteger(out, uint64_t(value)); return;
      case Type::DOUBLE: AppendFloat(out, double(value)); return;
      case Type::BOOL: out += bool(value) ? "true" : "false"; return;
      case Type::NULL_VALUE: out += "null"; return;
    }
  }

  simdjson::padded_string reply_;
  simdjson::dom::parser parser_;
  std::deque<Members<simdjson::dom::element>> scratch_;  // one per level, kept between calls
};

class RapidjsonPeer final : public Peer {
 public:
  void Load(std::string_view reply) override { reply_ = reply; }
  bool Normalise(std::string& out) override {
    out.clear();
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(reply_.data(),
                                                                                              reply_.size());
    if (document.HasParseError()) return false;
    Write(out, document, 0);
    return true;
  }

 private:
  void Write(std::string& out, const rapidjson::Value& value, std::size_t depth) {
    if (value.IsObject()) {
      if (scratch_.size() <= depth) scratch_.resize(depth + 1);
      auto& members = scratch_[depth];
      members.all.clear();
      for (const auto& member : value.GetObject()) {
        members.all.emplace_back(std::string_view(member.name.GetString(), member.name.GetStringLength()),
                                 &member.value);
      }
      members.WriteSorted(out, [&](const rapidjson::Value* member) { Write(out, *member, depth + 1); });
    } else if (value.IsArray()) {
      out += '[';
      bool first = true;
      for (const auto& element : value.GetArray()) {
        if (!first) out += ',';
        first = false;
        Write(out, element, depth + 1);
      }
      out += ']';
    } else if (value.IsString()) {
      AppendString(out, std::string_view(value.GetString(), value.GetStringLength()));
    } else if (value.IsUint64()) {
      AppendInteger(out, value.GetUint64());
    } else if (value.IsInt64()) {
      AppendInteger(out, value.GetInt64());
    } else if (value.IsNumber()) {
      AppendFloat(out, value.GetDouble());
    } else if (value.IsBool()) {
      out += value.GetBool() ? "true" : "false";
    } else {
      out += "null";
    }
  }

  std::string_view reply_;
  std::deque<Members<const rapidjson::Value*>> scratch_;  // a deque: growing keeps them in place
};

}  // namespace

std::unique_ptr<Peer> MakeSimdjsonPeer() { return std::make_unique<SimdjsonPeer>(); }
std::unique_ptr<Peer> MakeRapidjsonPeer() { return std::make_unique<RapidjsonPeer>(); }

}  // namespace kestrow::bench
