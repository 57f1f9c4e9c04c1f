/*
 * Holds two peers that parse a whole reply into a document and then write it out recursively, and
 * the factories that hand peers out. Load must come before Normalise, which clears the output,
 * parses, and lets Write walk the tree. Objects gather their members in a scratch list for their
 * depth, and WriteSorted calls back into Write for each member it keeps.
 */
#include "peers.h"

#include <deque>
#include <string_view>

#include <rapidjson/document.h>
#include <simdjson.h>

#include "peer_writing.h"

namespace kestrow::bench {
namespace {

// Owns a padded copy because simdjson may read a little past the end of the text. The elements and
// keys in scratch_ point into parser_'s document, so they hold only until its next parse.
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
        // Each depth needs its own list, since a nested object is written while its parent's list
        // is still being walked. For {"b":{"d":1,"c":2},"a":3} the outer object uses scratch_[0]
        // and the inner one scratch_[1], giving {"a":3,"b":{"c":2,"d":1}}. Growing the deque at
        // its end leaves the parent's reference valid.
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

// Keeps only a view of the reply, so the caller's bytes must outlive each Normalise. The document
// is local to that call, and the pointers left in scratch_ afterwards are cleared before a list is
// filled again.
class RapidjsonPeer final : public Peer {
 public:
  void Load(std::string_view reply) override { reply_ = reply; }
  bool Normalise(std::string& out) override {
    out.clear();
    rapidjson::Document document;
    // Full precision rounds each float to the nearest double, so that it prints as the same
    // digits; encoding validation makes invalid UTF-8 a parse error. The length is passed, so no
    // terminating zero is needed.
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
        // RapidJSON values cannot be copied, so the list holds their addresses. The explicit key
        // length keeps a key containing a zero character whole.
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
      // Non-negative integers such as 5 end here and negative ones such as -5 in the next branch.
      // IsNumber is true of integers too, so it must be asked after both, or they would be written
      // as floats.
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

// On-Demand reads with the kernel it was compiled for, where the DOM parser picks its own when it
// runs: the one built for the kernel the DOM parser picked reads as the DOM parser does.
std::unique_ptr<Peer> MakeOnDemandPeer() {
#if defined(KESTROW_ONDEMAND_HASWELL)
  const std::string_view kernel = simdjson::get_active_implementation()->name();
  // Processors that run the icelake kernel also have AVX2, so they share the haswell build; other
  // kernel names fall through to the portable one.
  if (kernel == "haswell" || kernel == "icelake") return haswell::MakeOnDemandPeer();
#endif
  return portable::MakeOnDemandPeer();
}
std::unique_ptr<Peer> MakeSimdjsonPeer() { return std::make_unique<SimdjsonPeer>(); }
std::unique_ptr<Peer> MakeRapidjsonPeer() { return std::make_unique<RapidjsonPeer>(); }

}  // namespace kestrow::bench
