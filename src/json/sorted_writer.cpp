#include "sorted_writer.h"

#include <algorithm>
#include <cstring>

namespace kestrow {
namespace {

// An object up to this size is rewritten in key order at once (the many small objects of a reply
// cost no bookkeeping), unless it holds an object left to be put in order on copy-out (whose
// place would move) or bytes already moved by kMostRewrites rewrites of objects inside it; any
// other is put in key order when the text is copied out. Either way no byte is moved more than
// kMostRewrites times before it is copied out, so the cost of normalising grows with the
// reply's size alone, however deep it is nested.
constexpr std::size_t kRewriteLimit = 16 << 10;
constexpr unsigned char kMostRewrites = 4;
static_assert(kRewriteLimit < CompactSortedWriter::kBorrowedRunBytes);

// Objects of up to this many members are sorted by insertion, larger ones by std::stable_sort.
constexpr std::size_t kInsertionSortLimit = 24;

}  // namespace

bool CompactSortedWriter::AddMember(const char* keyText, std::size_t keyOffset, std::string_view raw,
                                    std::string_view escaped) {
  Frame& frame = frames_.back();
  const bool first = frame.count++ == 0;
  if (!first) {
    Member& previous = members_.back();
    previous.textEnd = out_.size();
    if (!tokens::KeyLess(KeyOf(previous), raw)) frame.membersInOrder = false;
  }
  // [,]"key":
  char* at = out_.Extend(escaped.size() + (first ? 3 : 4));
  if (!first) *at++ = ',';
  members_.push_back({keyText, keyOffset, raw.size(), static_cast<std::size_t>(at - out_.data()), 0});
  *at++ = '"';
  CopyBytes(at, escaped.data(), escaped.size());
  at += escaped.size();
  at[0] = '"';
  at[1] = ':';
  return true;
}

bool CompactSortedWriter::end_object() {
  CloseRun();  // the object's text is read below
  const Frame frame = frames_.back();
  if (frame.count > 0) members_.back().textEnd = out_.size();
  bool deferred = frame.deferredInside;
  unsigned char rewrites = frame.rewritesInside;
  if (!frame.membersInOrder) {
    const auto& kept = MembersInKeyOrder(frame);
    if (!deferred && rewrites < kMostRewrites && out_.size() - frame.textBegin <= kRewriteLimit) {
      RewriteInKeyOrder(frame, kept);
      ++rewrites;
    } else {
      DeferKeyOrder(frame, kept);
      deferred = true;
    }
  }
  members_.resize(frame.firstMember);
  keys_.resize(frame.keysBegin);
  frames_.pop_back();
  PassUp(deferred, rewrites);
  out_ += '}';
  return true;
}

const std::vector<std::size_t>& CompactSortedWriter::MembersInKeyOrder(const Frame& frame) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  const std::size_t count = frame.count;
  std::vector<std::size_t>& kept = reorderScratch_.kept;
  kept.clear();
  if (count <= kInsertionSortLimit) {
    // Insertion sort over the keys on the stack: stable (a key moves only past greater keys, so
    // the last of equal keys stays last), and with no buffer to allocate, as std::stable_sort has.
    struct Entry {  // left unwritten until used: nothing to construct
      const char* key;
      std::size_t length, member;
      std::string_view Key() const { return {key, length}; }
    } entries[kInsertionSortLimit];
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view key = KeyOf(first[static_cast<std::ptrdiff_t>(i)]);
      std::size_t j = i;
      for (; j > 0 && tokens::KeyLess(key, entries[j - 1].Key()); --j) entries[j] = entries[j - 1];
      entries[j] = Entry{key.data(), key.size(), i};
    }
    for (std::size_t i = 0; i < count; ++i) {
      const bool overridden = i + 1 < count && tokens::KeyEqual(entries[i].Key(), entries[i + 1].Key());
      if (!overridden) kept.push_back(entries[i].member);
    }
    return kept;
  }
  const auto keyAt = [&](std::size_t i) { return KeyOf(first[static_cast<std::ptrdiff_t>(i)]); };
  std::vector<std::size_t>& order = reorderScratch_.order;
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tokens::KeyLess(keyAt(a), keyAt(b)); });
  for (std::size_t i = 0; i < count; ++i) {
    const bool overridden = i + 1 < count && tokens::KeyEqual(keyAt(order[i]), keyAt(order[i + 1]));
    if (!overridden) kept.push_back(order[i]);
  }
  return kept;
}

void CompactSortedWriter::RewriteInKeyOrder(const Frame& frame, const std::vector<std::size_t>& kept) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  const auto memberAt = [&](std::size_t i) -> const Member& { return first[static_cast<std::ptrdiff_t>(i)]; };
  std::size_t length = kept.size() - 1;  // the commas
  for (const std::size_t i : kept) length += memberAt(i).textEnd - memberAt(i).textBegin;
  // The scratch keeps its room between objects: no rewritten object is over kRewriteLimit.
  TextBuffer& text = reorderScratch_.text;
  text.clear();
  char* at = text.Extend(length);
  for (const std::size_t i : kept) {
    const Member& member = memberAt(i);
    if (at != text.data()) *at++ = ',';
    CopyBytes(at, out_.data() + member.textBegin, member.textEnd - member.textBegin);
    at += member.textEnd - member.textBegin;
  }
  out_.resize(frame.textBegin);
  out_.append(text.data(), length);
}

void CompactSortedWriter::DeferKeyOrder(const Frame& frame, const std::vector<std::size_t>& kept) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  const std::size_t firstSpan = result_.members_.size();
  for (const std::size_t i : kept) {
    const Member& member = first[static_cast<std::ptrdiff_t>(i)];
    result_.members_.push_back({member.textBegin, member.textEnd});
  }
  result_.reorderings_.push_back({frame.textBegin, out_.size(), firstSpan, kept.size()});
  if (kept.size() < frame.count) result_.membersDropped_ = true;
}

}  // namespace kestrow
