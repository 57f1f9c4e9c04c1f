// A consumer of parse events that writes the compact JSON text form as it goes: no whitespace,
// object members in ascending byte order of their keys (the last of duplicate keys wins), strings
// and numbers as the JSON library writes them. It has the JSON library's SAX interface, so the
// library's own parser can drive it, and a string_view interface for a faster driver.
#pragma once

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.h"
#include "normalised_text.h"
#include "tokens.h"

namespace kestrow {

class CompactSortedWriter {
 public:
  using json = nlohmann::json;

  // Verbatim runs this long or longer are borrowed: longer than any object rewritten where it
  // stands, so that no borrowed run is ever inside one.
  static constexpr std::size_t kBorrowedRunBytes = 64 << 10;

  explicit CompactSortedWriter(NormalisedText& result) : result_(result), out_(result.text_) {}

  // Writes `text` into `result` (cleared, with room reserved) by the small reply's lane, with no
  // writer's lists made: false, with nothing written, for a text that lane hands over.
  static bool SmallReply(std::string_view text, NormalisedText& result) {
    if (!SmallValueReader::WriteSmallReply(text.data(), text.data() + text.size(), result.text_)) return false;
    result.Finish();
    return true;
  }

  // The reader of small objects to use for this text, with the room it kept from the last one.
  SmallValueReader& SmallReader() { return result_.smallReader_; }

  // ---- the JSON library's SAX interface --------------------------------------------------
  bool null() { return Literal("null"); }
  bool boolean(bool value) { return Literal(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return Integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Integer(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*lexeme*/) {
    return Float(value);
  }
  bool string(json::string_t& value) { return String(value); }
  bool binary(json::binary_t& /*value*/) { return false; }  // never produced for JSON text
  bool start_object(std::size_t /*elements*/) { return Open(true, '{'); }
  bool key(json::string_t& name) { return Key(name, EscapedOf(name)); }
  bool end_object();
  bool start_array(std::size_t /*elements*/) { return Open(false, '['); }
  bool end_array() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    PassUp(frame.deferredInside, frame.rewritesInside);
    out_ += ']';
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  // ---- the same events with views --------------------------------------------------------
  bool Literal(std::string_view text) {
    BeginValue();
    out_.append(text);
    return true;
  }
  template <typename IntegerType>
  bool Integer(IntegerType value) {
    BeginValue();
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
    return true;
  }
  // Floating-point notation is the JSON library's own; rare enough in replies to take the short
  // detour through a scalar document.
  bool Float(double value) { return Literal(tokens::FloatText(value)); }
  bool String(std::string_view raw) {
    BeginValue();
    out_ += '"';
    AppendEscapedString(out_, raw);
    out_ += '"';
    return true;
  }
  // A string given as the bytes the compact form writes between its quotes.
  bool StringAsWritten(std::string_view text) {
    BeginValue();
    out_ += '"';
    out_.append(text);
    out_ += '"';
    return true;
  }
  bool Key(std::string_view raw, std::string_view escaped) {
    const std::size_t offset = keys_.size();
    keys_ += raw;
    return AddMember(nullptr, offset, raw, escaped);
  }
  bool KeyNeedingEscape(std::string_view raw) { return Key(raw, EscapedOf(raw)); }
  // A key that needs no escape, whose bytes stand in the text being read: kept as a view, since
  // that text outlives the writer's run.
  bool KeyInText(std::string_view key) { return AddMember(key.data(), 0, key, key); }
  // The next element of the innermost array, given as the bytes the writer would write for it,
  // its separating comma included (for any element but the first): a string that needs no
  // escape, or holds only escapes written as they stand, say. Runs of such elements that stand
  // one after the other in `bytes`' text are borrowed from it rather than copied, when long
  // enough (see NormalisedText).
  bool VerbatimArrayElement(const char* bytes, std::size_t length) {
    ++frames_.back().count;
    if (run_.length > 0 && run_.from + run_.length == bytes) {
      run_.length += length;
    } else {
      CloseRun();
      run_ = Run{out_.size(), bytes, length};
    }
    out_.resize(out_.size() + length);
    return true;
  }

  // A value read and written by another reader straight into the text, once: `write(out)`
  // appends the value's compact sorted text to `out` and returns true, or returns false having
  // written nothing.
  template <typename Write>
  bool DirectValue(Write&& write) {
    const bool inArray = !frames_.empty() && !frames_.back().isObject;
    const std::size_t before = out_.size();
    if (inArray && frames_.back().count > 0) out_ += ',';
    if (!write(out_)) {
      out_.resize(before);
      return false;
    }
    if (inArray) ++frames_.back().count;
    return true;
  }

  // ---- request texts -----------------------------------------------------------------------
  // Strings and keys from a host, which must be valid UTF-8 (InvalidRequestText otherwise).
  bool ValidatedString(std::string_view raw) {
    RequireValidUtf8(raw);
    return String(raw);
  }
  bool ValidatedKey(std::string_view raw) {
    RequireValidUtf8(raw);
    return KeyNeedingEscape(raw);
  }
  // A value that is already normalised (a configuration item), written as it is.
  void Normalised(const NormalisedText& value) {
    BeginValue();
    const std::size_t at = out_.size();
    out_.resize(at + value.size());
    value.CopyTo(out_.data() + at);
  }
  bool StartObject() { return Open(true, '{'); }
  bool EndObject() { return end_object(); }
  bool StartArray() { return Open(false, '['); }
  bool EndArray() { return end_array(); }

  // Called when the whole value has been written.
  void Finish() {
    CloseRun();
    result_.Finish();
  }

  // Returns to the state it was made in (the output cleared), for another run over a text.
  void Restart() {
    run_ = Run{};
    result_.Clear();
    frames_.clear();
    members_.clear();
    keys_.clear();
  }

 private:
  struct Member {
    const char* keyText;    // the key's bytes, or nullptr for a key at keyOffset in keys_
    std::size_t keyOffset;
    std::size_t keyLength;
    std::size_t textBegin;  // the member's "key":value text in out_
    std::size_t textEnd;
  };
  struct Frame {
    bool isObject;
    bool membersInOrder;
    bool deferredInside;          // some object inside is left to be put in order on copy-out
    unsigned char rewritesInside;  // the most times a byte inside was moved by rewrites
    std::size_t count;
    std::size_t firstMember;  // into members_
    std::size_t keysBegin;    // into keys_
    std::size_t textBegin;    // just after the opening brace
  };

  // The verbatim run being written: out_[at, at + length) is still unwritten. A long one is
  // borrowed; a short one copied in.
  void CloseRun() {
    if (run_.length == 0) return;
    if (run_.length >= kBorrowedRunBytes) {
      result_.borrowed_.push_back(NormalisedText::Borrowed{run_.at, run_.from, run_.length});
    } else {
      std::memcpy(out_.data() + run_.at, run_.from, run_.length);
    }
    run_.length = 0;
  }

  std::string_view EscapedOf(std::string_view raw) {
    escapedKey_.clear();
    AppendEscapedString(escapedKey_, raw);
    return escapedKey_;
  }

  // Array elements are separated here; object members are separated by Key().
  void BeginValue() {
    if (frames_.empty() || frames_.back().isObject) return;
    if (frames_.back().count++ > 0) out_ += ',';
  }

  bool Open(bool isObject, char bracket) {
    if (frames_.size() >= kMaxNestingDepth) return false;
    BeginValue();
    out_ += bracket;
    frames_.push_back({isObject, true, false, 0, 0, members_.size(), keys_.size(), out_.size()});
    return true;
  }

  std::string_view KeyOf(const Member& member) const {
    return {member.keyText != nullptr ? member.keyText : keys_.data() + member.keyOffset, member.keyLength};
  }

  // Starts the next member of the innermost object: `raw` is its key as sorted (at `keyText`,
  // or at `keyOffset` in keys_), `escaped` as written.
  bool AddMember(const char* keyText, std::size_t keyOffset, std::string_view raw, std::string_view escaped);

  // What a closed value holds, made known to the container it is in.
  void PassUp(bool deferredInside, unsigned char rewritesInside) {
    if (frames_.empty()) return;
    Frame& outer = frames_.back();
    outer.deferredInside = outer.deferredInside || deferredInside;
    if (rewritesInside > outer.rewritesInside) outer.rewritesInside = rewritesInside;
  }

  // The indices (from the frame's first member) of the members to write, in key order: the
  // last of duplicate keys is kept, as a parsed document would keep it.
  const std::vector<std::size_t>& MembersInKeyOrder(const Frame& frame);
  // Rewrites the object's text in key order where it stands.
  void RewriteInKeyOrder(const Frame& frame, const std::vector<std::size_t>& kept);
  // Leaves the object's text as it is and records the order its members are copied out in.
  void DeferKeyOrder(const Frame& frame, const std::vector<std::size_t>& kept);

  NormalisedText& result_;
  TextBuffer& out_;
  struct Run {
    std::size_t at = 0;
    const char* from = nullptr;
    std::size_t length = 0;
  } run_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string keys_;  // raw keys of the members of every open object
  std::string escapedKey_;
  struct {
    std::vector<std::size_t> order, kept;
    TextBuffer text;
  } reorderScratch_;  // kept between objects: a reply may hold a great many small ones
};

}  // namespace kestrow
