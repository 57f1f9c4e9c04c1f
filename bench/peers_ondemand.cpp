// simdjson's On-Demand reader as a peer. On-Demand is compiled for one processor kernel (the
// builtin one of the flags it is built with), where the DOM parser picks its kernel when it runs;
// this file is built once for each kernel the bench may meet (KESTROW_ONDEMAND_KERNEL names the
// namespace of each build), and MakeOnDemandPeer (peers.cpp) takes the one the DOM parser runs.
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "peer_writing.h"
#include "peers.h"

#include <simdjson.h>

namespace kestrow::bench::KESTROW_ONDEMAND_KERNEL {
namespace {

// simdjson's On-Demand reader: no document is built; the reply is read once, front to back, and
// each value written as it is reached. An object's members are written in the order they come,
// then, when that is not key order, moved into it: the longest (a reply's big array, say) moves
// in place once, the others by way of a scratch copy.
class OnDemandPeer final : public Peer {
 public:
  void Load(std::string_view reply) override { reply_ = simdjson::padded_string(reply); }
  bool Normalise(std::string& out) override {
    out.clear();
    simdjson::ondemand::document document;
    if (parser_.iterate(reply_).get(document) != simdjson::SUCCESS) return false;
    // The whole text read: nothing but white space after the value.
    return Write(out, document, 0) && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }

 private:
  // Where a member's text ("key":value) lies in the output.
  struct Span {
    std::size_t begin, end;
  };

  // A document or one of its values: both read the same way.
  template <typename Value>
  bool Write(std::string& out, Value& value, std::size_t depth) {
    using Type = simdjson::ondemand::json_type;
    Type type;
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    switch (type) {
      case Type::object: {
        simdjson::ondemand::object object;
        return value.get_object().get(object) == simdjson::SUCCESS && WriteObject(out, object, depth);
      }
      case Type::array: {
        simdjson::ondemand::array array;
        return value.get_array().get(array) == simdjson::SUCCESS && WriteArray(out, array, depth);
      }
      case Type::string: {
        std::string_view text;
        if (value.get_string().get(text) != simdjson::SUCCESS) return false;
        AppendString(out, text);
        return true;
      }
      case Type::number: {
        simdjson::ondemand::number number;
        if (value.get_number().get(number) != simdjson::SUCCESS) return false;
        WriteNumber(out, number);
        return true;
      }
      case Type::boolean: {
        bool truth;
        if (value.get_bool().get(truth) != simdjson::SUCCESS) return false;
        out += truth ? "true" : "false";
        return true;
      }
      case Type::null: {
        bool null;
        if (value.is_null().get(null) != simdjson::SUCCESS || !null) return false;
        out += "null";
        return true;
      }
    }
    return false;
  }

  static void WriteNumber(std::string& out, simdjson::ondemand::number number) {
    using Kind = simdjson::ondemand::number_type;
    switch (number.get_number_type()) {
      case Kind::signed_integer:
        AppendInteger(out, number.get_int64());
        return;
      case Kind::unsigned_integer:
        AppendInteger(out, number.get_uint64());
        return;
      case Kind::floating_point_number:
        AppendFloat(out, number.get_double());
        return;
    }
  }

  bool WriteArray(std::string& out, simdjson::ondemand::array array, std::size_t depth) {
    out += '[';
    bool first = true;
    for (auto result : array) {
      simdjson::ondemand::value element;
      if (result.get(element) != simdjson::SUCCESS) return false;
      if (!first) out += ',';
      first = false;
      if (!Write(out, element, depth + 1)) return false;
    }
    out += ']';
    return true;
  }

  bool WriteObject(std::string& out, simdjson::ondemand::object object, std::size_t depth) {
    if (scratch_.size() <= depth) scratch_.resize(depth + 1);
    auto& members = scratch_[depth];
    members.all.clear();
    out += '{';
    const std::size_t start = out.size();
    for (auto result : object) {
      simdjson::ondemand::field field;
      std::string_view key;  // unescaped in the parser's room, there until the next reply
      if (std::move(result).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
        return false;
      }
      if (!members.all.empty()) out += ',';
      const std::size_t begin = out.size();
      AppendString(out, key);
      out += ':';
      if (!Write(out, field.value(), depth + 1)) return false;
      members.all.push_back({key, {begin, out.size()}});
    }
    if (!members.InKeyOrder()) PutInKeyOrder(out, start, members);
    out += '}';
    return true;
  }

  // Rewrites the members written from `start` to the end of `out` in key order, the last of
  // equal keys kept.
  void PutInKeyOrder(std::string& out, std::size_t start, Members<Span>& members) {
    members.Sort();
    const auto& all = members.all;
    std::size_t longest = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!members.Superseded(i) && (longest == all.size() || Length(all[i]) > Length(all[longest]))) longest = i;
    }
    // The others are copied aside before the longest moves over where they were.
    moved_.clear();
    std::size_t longestAt = start;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (members.Superseded(i) || i == longest) continue;
      moved_.append(out, all[i].second.begin, Length(all[i]));
      if (i < longest) longestAt += Length(all[i]) + 1;
    }
    std::memmove(out.data() + longestAt, out.data() + all[longest].second.begin, Length(all[longest]));
    std::size_t at = start, from = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (members.Superseded(i)) continue;
      if (at > start) out[at++] = ',';
      if (i != longest) {
        std::memcpy(out.data() + at, moved_.data() + from, Length(all[i]));
        from += Length(all[i]);
      }
      at += Length(all[i]);
    }
    out.resize(at);
  }

  static std::size_t Length(const std::pair<std::string_view, Span>& member) {
    return member.second.end - member.second.begin;
  }

  simdjson::padded_string reply_;
  simdjson::ondemand::parser parser_;
  std::deque<Members<Span>> scratch_;  // one per level, kept between calls
  std::string moved_;  // the members that move by way of a copy
};

}  // namespace

std::unique_ptr<Peer> MakeOnDemandPeer() { return std::make_unique<OnDemandPeer>(); }

}  // namespace kestrow::bench::KESTROW_ONDEMAND_KERNEL
