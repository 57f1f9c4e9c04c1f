#include "compact_sorted_writer.h"

#include <algorithm>

namespace kestrow {
namespace {

// Objects up to this size are reordered in a scratch copy; larger ones in place, unless they
// have so many members that moving them one by one would cost more than the copy.
constexpr std::size_t kScratchCopyLimit = 1 << 20;
constexpr std::size_t kInPlaceMemberLimit = 64;

}  // namespace

bool CompactSortedWriter::Key(std::string_view raw, std::string_view escaped) {
  Frame& frame = frames_.back();
  if (frame.count++ > 0) {
    Member& previous = members_.back();
    previous.textEnd = out_.size();
    if (!(KeyOf(previous) < raw)) frame.membersInOrder = false;
    out_ += ',';
  }
  members_.push_back({keys_.size(), raw.size(), out_.size(), 0});
  keys_ += raw;
  out_ += '"';
  out_ += escaped;
  out_ += "\":";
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
  std::vector<std::size_t>& order = reorderScratch_.order;
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return KeyOf(first[static_cast<std::ptrdiff_t>(a)]) < KeyOf(first[static_cast<std::ptrdiff_t>(b)]);
  });
  std::vector<std::size_t>& kept = reorderScratch_.kept;
  kept.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const bool overridden = i + 1 < count && KeyOf(first[static_cast<std::ptrdiff_t>(order[i])]) ==
                                                 KeyOf(first[static_cast<std::ptrdiff_t>(order[i + 1])]);
    if (!overridden) kept.push_back(order[i]);
  }

  // With a comma after the last member too, every member's text is "key":value followed by a
  // comma, and members can be moved as whole pieces.
  out_ += ',';
  auto& pieces = reorderScratch_.pieces;
  pieces.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Member& member = first[static_cast<std::ptrdiff_t>(i)];
    pieces[i] = {member.textBegin, member.textEnd + 1};
  }
  const std::size_t objectBytes = out_.size() - frame.textBegin;
  if (objectBytes <= kScratchCopyLimit || count > kInPlaceMemberLimit) {
    std::string& text = reorderScratch_.text;
    text.clear();
    for (const std::size_t i : kept) text.append(out_, pieces[i].first, pieces[i].second - pieces[i].first);
    out_.resize(frame.textBegin);
    out_ += text;
    if (text.capacity() > kScratchCopyLimit) std::string().swap(text);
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

}  // namespace kestrow
