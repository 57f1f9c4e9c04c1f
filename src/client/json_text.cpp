#include "json_text.h"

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

// Objects up to this size are reordered in a scratch copy; larger ones in place, unless they
// have so many members that moving them one by one would cost more than the copy.
constexpr std::size_t kScratchCopyLimit = 1 << 20;
constexpr std::size_t kInPlaceMemberLimit = 64;

bool NeedsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// A SAX consumer of the JSON library's parser that writes the compact, key-sorted text as it
// goes, so that no document is ever built. Containers are written in place; an object whose keys
// did not arrive in strictly ascending order has its members reordered when it closes.
class CompactSortedWriter {
 public:
  using json = nlohmann::json;

  explicit CompactSortedWriter(std::string& out) : out_(out) {}

  bool null() { return Scalar("null"); }
  bool boolean(bool value) { return Scalar(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) {
    BeginValue();
    AppendInteger(out_, value);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    BeginValue();
    AppendInteger(out_, value);
    return true;
  }
  bool number_float(json::number_float_t value, const json::string_t& /*lexeme*/) {
    // Floating-point notation is the JSON library's own; rare enough in replies to take the
    // short detour through a scalar document.
    return Scalar(json(value).dump());
  }
  bool string(json::string_t& value) {
    BeginValue();
    AppendQuoted(value);
    return true;
  }
  bool binary(json::binary_t& /*value*/) { return false; }  // never produced for JSON text

  bool start_object(std::size_t /*elements*/) { return Open(true, '{'); }
  bool key(json::string_t& name);
  bool end_object();
  bool start_array(std::size_t /*elements*/) { return Open(false, '['); }
  bool end_array() {
    frames_.pop_back();
    out_ += ']';
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

 private:
  struct Member {
    std::size_t keyOffset;  // into keys_
    std::size_t keyLength;
    std::size_t textBegin;  // the member's "key":value text in out_
    std::size_t textEnd;
  };
  struct Frame {
    bool isObject;
    bool membersInOrder;
    std::size_t count;
    std::size_t firstMember;  // into members_
    std::size_t keysBegin;    // into keys_
    std::size_t textBegin;    // just after the opening brace
  };

  bool Scalar(std::string_view text) {
    BeginValue();
    out_.append(text);
    return true;
  }

  // Array elements are separated here; object members are separated by key().
  void BeginValue() {
    if (frames_.empty() || frames_.back().isObject) return;
    if (frames_.back().count++ > 0) out_ += ',';
  }

  bool Open(bool isObject, char bracket) {
    if (frames_.size() >= kMaxNestingDepth) return false;
    BeginValue();
    out_ += bracket;
    frames_.push_back({isObject, true, 0, members_.size(), keys_.size(), out_.size()});
    return true;
  }

  void AppendQuoted(std::string_view text) {
    out_ += '"';
    AppendEscapedString(out_, text);
    out_ += '"';
  }

  std::string_view KeyOf(const Member& member) const {
    return std::string_view(keys_).substr(member.keyOffset, member.keyLength);
  }

  void ReorderMembers(const Frame& frame);

  std::string& out_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string keys_;  // raw keys of the members of every open object
};

bool CompactSortedWriter::key(json::string_t& name) {
  Frame& frame = frames_.back();
  if (frame.count++ > 0) {
    Member& previous = members_.back();
    previous.textEnd = out_.size();
    if (!(KeyOf(previous) < name)) frame.membersInOrder = false;
    out_ += ',';
  }
  members_.push_back({keys_.size(), name.size(), out_.size(), 0});
  keys_ += name;
  AppendQuoted(name);
  out_ += ':';
  return true;
}

bool CompactSortedWriter::end_object() {
  const Frame frame = frames_.back();
  if (frame.count > 0) members_.back().textEnd = out_.size();
  if (!frame.membersInOrder) ReorderMembers(frame);
  members_.resize(frame.firstMember);
  keys_.resize(frame.keysBegin);
  frames_.pop_back();
  out_ += '}';
  return true;
}

// Sorts the members by key, keeps the last of duplicate keys (as a parsed document would) and
// rewrites the object's text. Small objects are rebuilt in a scratch copy; a large object with
// few members (a reply's top level, say) is reordered in place, so that a reply is never held
// twice over.
void CompactSortedWriter::ReorderMembers(const Frame& frame) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  const std::size_t count = static_cast<std::size_t>(members_.end() - first);
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return KeyOf(first[static_cast<std::ptrdiff_t>(a)]) < KeyOf(first[static_cast<std::ptrdiff_t>(b)]);
  });
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const bool overridden = i + 1 < count && KeyOf(first[static_cast<std::ptrdiff_t>(order[i])]) ==
                                                 KeyOf(first[static_cast<std::ptrdiff_t>(order[i + 1])]);
    if (!overridden) kept.push_back(order[i]);
  }

  // With a comma after the last member too, every member's text is "key":value followed by a
  // comma, and members can be moved as whole pieces.
  out_ += ',';
  std::vector<std::pair<std::size_t, std::size_t>> pieces(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Member& member = first[static_cast<std::ptrdiff_t>(i)];
    pieces[i] = {member.textBegin, member.textEnd + 1};
  }
  const std::size_t objectBytes = out_.size() - frame.textBegin;
  if (objectBytes <= kScratchCopyLimit || count > kInPlaceMemberLimit) {
    std::string text;
    text.reserve(objectBytes);
    for (const std::size_t i : kept) text.append(out_, pieces[i].first, pieces[i].second - pieces[i].first);
    out_.resize(frame.textBegin);
    out_ += text;
  } else {
    std::size_t cursor = frame.textBegin;
    for (const std::size_t i : kept) {
      const auto [begin, end] = pieces[i];
      const std::size_t length = end - begin;
      std::rotate(out_.begin() + static_cast<std::ptrdiff_t>(cursor),
                  out_.begin() + static_cast<std::ptrdiff_t>(begin),
                  out_.begin() + static_cast<std::ptrdiff_t>(end));
      for (auto& piece : pieces) {  // the pieces the rotation moved right
        if (piece.first >= cursor && piece.first < begin) {
          piece.first += length;
          piece.second += length;
        }
      }
      cursor += length;
    }
    out_.resize(cursor);  // duplicates that were overridden are left behind the cursor
  }
  out_.pop_back();
}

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
