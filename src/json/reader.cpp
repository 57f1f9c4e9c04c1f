#include "reader.h"

#include "byte_scan.h"
#include "small_value_reader.h"
#include "tokens.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kestrow {
namespace {

// Reads one JSON text, as far as it has arrived: each round of Resume reads on from where the
// last stopped. A round ends only where the text is between two values (before a comma or a
// closing bracket, or before an empty container's close), so a later round goes on as if the
// text had been whole from the start.
class Scanner {
 public:
  Scanner(const char* text, CompactSortedWriter& writer)
      : p_(text), end_(text), writer_(writer), small_(writer.SmallReader()) {
    small_.StartText();
  }

  ArrivingText Resume(const char* end, bool whole);

 private:
  // At the end of what has arrived, with more to come, where a round may end: the round waits.
  bool WaitsHere() {
    if (p_ != end_ || whole_) return false;
    waiting_ = true;
    return true;
  }
  void SkipWhitespace() { p_ = scan::WhitespaceEnd(p_, end_); }
  bool Value(bool& opened);
  bool Open(bool isObject);
  bool FirstInContainer(bool& closed);
  bool AfterValue(bool& finished);
  bool KeyAndColon();
  bool SmallObject();
  bool String(bool isKey);
  bool Number();
  bool Literal(std::string_view word);

  const char* p_;
  const char* end_;
  bool whole_ = false;
  bool waiting_ = false;  // the round ended at a place it may end
  bool started_ = false;
  // Where the last round stopped.
  enum class Place {
    kBeforeValue,   // at the start, or after a comma
    kAfterValue,    // before a comma or a closing bracket
    kInsideOpened,  // just inside a container
  } place_ = Place::kBeforeValue;
  CompactSortedWriter& writer_;
  std::vector<char> open_;  // '{' or '[' for each open container
  std::string decoded_;
  SmallValueReader& small_;
  const char* smallFrom_ = nullptr;  // no object before this is tried as a small one
  bool afterComma_ = false;           // an array's comma was the last byte read before this value
  const char* commaAt_ = nullptr;     // where that comma stands
  const char* verbatimFrom_ = nullptr;  // where the value being read begins as the writer writes it
};

ArrivingText Scanner::Resume(const char* end, bool whole) {
  if (end > end_) end_ = end;  // what has arrived never shrinks
  whole_ = whole;
  waiting_ = false;
  if (!started_) {
    if (p_ == end_ && !whole_) return ArrivingText::kWaiting;  // nothing has arrived
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || std::memcmp(p_, "\xEF\xBB\xBF", 3) != 0) return ArrivingText::kRefused;
      p_ += 3;
    }
    started_ = true;
  }
  // Iterative, so that deep nesting costs heap, not stack: a host thread may have little.
  Place place = place_;  // local: a store through the members could alias it
  const auto stop = [&](ArrivingText progress) {
    place_ = place;
    return progress;
  };
  for (;;) {
    if (place == Place::kInsideOpened) {
      bool closed = false;
      if (!FirstInContainer(closed)) return stop(waiting_ ? ArrivingText::kWaiting : ArrivingText::kRefused);
      place = closed ? Place::kAfterValue : Place::kBeforeValue;
    }
    if (place == Place::kBeforeValue) {
      bool opened = false;
      if (!Value(opened)) return stop(ArrivingText::kRefused);
      if (opened) {
        place = Place::kInsideOpened;
        continue;
      }
    }
    bool finished = false;
    place = Place::kAfterValue;
    if (!AfterValue(finished)) return stop(waiting_ ? ArrivingText::kWaiting : ArrivingText::kRefused);
    if (finished) return stop(ArrivingText::kAccepted);
    place = Place::kBeforeValue;
  }
}

// One value. A container is only opened here (`opened` set); its values, or its close, follow
// in later rounds.
bool Scanner::Value(bool& opened) {
  SkipWhitespace();
  if (p_ == end_) return false;
  // An array's element may already stand as the writer writes it: from the quote for the first
  // element, from the separating comma for a later one when nothing stands between the two.
  verbatimFrom_ = nullptr;
  if (!open_.empty() && open_.back() == '[') {
    if (!afterComma_) {
      verbatimFrom_ = p_;
    } else if (commaAt_ + 1 == p_) {
      verbatimFrom_ = commaAt_;
    }
  }
  afterComma_ = false;
  switch (*p_) {
    case '{':
      if (p_ >= smallFrom_ && SmallObject()) return true;
      opened = true;
      return Open(true);
    case '[':
      opened = true;
      return Open(false);
    case '"':
      return String(false);
    case 't':
      return Literal("true") && writer_.Literal("true");
    case 'f':
      return Literal("false") && writer_.Literal("false");
    case 'n':
      return Literal("null") && writer_.Literal("null");
    default:
      return Number();
  }
}

// An object or array: its first value, or its close, comes next.
bool Scanner::Open(bool isObject) {
  ++p_;
  if (!(isObject ? writer_.StartObject() : writer_.StartArray())) return false;
  open_.push_back(isObject ? '{' : '[');
  return true;
}

// Just inside a container: an empty one is closed (`closed` set); in an object, the first key
// is read. False where the text has not yet arrived that far.
bool Scanner::FirstInContainer(bool& closed) {
  SkipWhitespace();
  if (WaitsHere() || p_ == end_) return false;
  const bool isObject = open_.back() == '{';
  if (*p_ == (isObject ? '}' : ']')) {
    ++p_;
    open_.pop_back();
    closed = true;
    return isObject ? writer_.EndObject() : writer_.EndArray();
  }
  return !isObject || KeyAndColon();
}

// After a value: closes containers until a comma starts the next value, or the text ends.
bool Scanner::AfterValue(bool& finished) {
  for (;;) {
    SkipWhitespace();
    if (WaitsHere()) return false;
    if (open_.empty()) {
      finished = p_ == end_;
      return finished;
    }
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == ',') {
      if (open_.back() != '[') return KeyAndColon();
      afterComma_ = true;
      commaAt_ = p_ - 1;
      return true;
    }
    if (c == '}' && open_.back() == '{') {
      open_.pop_back();
      writer_.EndObject();
    } else if (c == ']' && open_.back() == '[') {
      open_.pop_back();
      writer_.EndArray();
    } else {
      return false;
    }
  }
}

bool Scanner::KeyAndColon() {
  SkipWhitespace();
  if (p_ == end_ || *p_ != '"' || !String(true)) return false;
  SkipWhitespace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

// A small object (a player, a node of a tree) read and written whole by the fast lane; any other
// is read here, member by member. Where the lane gives up, no object that starts before the
// place it names tries it again, so no byte is read by it twice.
bool Scanner::SmallObject() {
  const char* after = nullptr;
  const bool written = writer_.DirectValue([&](TextBuffer& out) {
    after = small_.ReadObject(p_, end_, kMaxNestingDepth - open_.size(), out, smallFrom_);
    return after != nullptr;
  });
  if (written) p_ = after;
  return written;
}

// A string read 16 bytes at a time. A value whose escapes are all written as they stand
// (\" \\ \n and the like) is passed on as its own bytes; a key with any escape, or a value
// with \u or \/, is decoded.
bool Scanner::String(bool isKey) {
  const char* const start = p_ + 1;
  const tokens::ScannedString scanned = tokens::ScanString(start, end_, /*anyEscapeNeedsDecoding=*/isKey);
  if (scanned.content == tokens::StringContent::kInvalid) return false;
  if (scanned.content == tokens::StringContent::kNeedsDecoding) {
    if ((p_ = tokens::DecodeString(start, end_, decoded_)) == nullptr) return false;
    return isKey ? writer_.KeyNeedingEscape(decoded_) : writer_.String(decoded_);
  }
  const std::string_view text(start, static_cast<std::size_t>(scanned.close - start));
  p_ = scanned.close + 1;
  if (isKey) return writer_.KeyInText(text);
  // Quotes and bytes as they are written: written as they stand, with the comma before them.
  if (verbatimFrom_ != nullptr) {
    return writer_.VerbatimArrayElement(verbatimFrom_, static_cast<std::size_t>(p_ - verbatimFrom_));
  }
  return writer_.StringAsWritten(text);
}

bool Scanner::Literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

// Integers within the 64-bit ranges are written as their digits stand; other numbers are
// converted as the JSON library converts them, and any that does not fit is left to the library.
bool Scanner::Number() {
  const char* const start = p_;
  const tokens::ScannedNumber number = tokens::ScanNumber(p_, end_);
  const std::string_view text(start, static_cast<std::size_t>(number.end - start));
  p_ = number.end;
  switch (number.kind) {
    case tokens::NumberKind::kInteger:
      return writer_.Literal(text);
    case tokens::NumberKind::kNegativeZero:
      return writer_.Integer(0);
    case tokens::NumberKind::kFloat: {
      double value = 0;
      return tokens::ConvertFloat(text, value) && writer_.Float(value);
    }
    case tokens::NumberKind::kUnsettled:
      break;
  }
  return false;
}

}  // namespace

bool ScanJsonText(std::string_view text, CompactSortedWriter& writer) {
  return Scanner(text.data(), writer).Resume(text.data() + text.size(), /*whole=*/true) == ArrivingText::kAccepted;
}

struct ArrivingTextReader::Reading {
  Reading(const char* text, CompactSortedWriter& writer) : scanner(text, writer) {}
  Scanner scanner;
};

ArrivingTextReader::ArrivingTextReader(const char* text, CompactSortedWriter& writer)
    : reading_(std::make_unique<Reading>(text, writer)) {}

ArrivingTextReader::~ArrivingTextReader() = default;

ArrivingText ArrivingTextReader::ReadTo(const char* end, bool whole) { return reading_->scanner.Resume(end, whole); }

}  // namespace kestrow
