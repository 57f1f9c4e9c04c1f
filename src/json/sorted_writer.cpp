#include "sorted_writer.h"

#include <algorithm>

namespace kestrow {
namespace {

// An object up to this size, with nothing inside it moved before, is rewritten in key order at
// once (the many small objects of a reply cost no bookkeeping); any other is put in key order
// when the text is copied out. Either way no byte is moved more than twice, so the cost of
// normalising grows with the reply's size alone.
constexpr std::size_t kRewriteLimit = 16 << 10;
static_assert(kRewriteLimit < CompactSortedWriter::kBorrowedRunBytes);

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
  CloseRun();  // the object's text is read below
  const Frame frame = frames_.back();
  if (frame.count > 0) members_.back().textEnd = out_.size();
  bool moved = frame.movedInside;
  if (!frame.membersInOrder) {
    const auto& kept = MembersInKeyOrder(frame);
    if (!frame.movedInside && out_.size() - frame.textBegin <= kRewriteLimit) {
      RewriteInKeyOrder(frame, kept);
    } else {
      DeferKeyOrder(frame, kept);
    }
    moved = true;
  }
  members_.resize(frame.firstMember);
  keys_.resize(frame.keysBegin);
  frames_.pop_back();
  if (moved) MarkMovedInside();
  out_ += '}';
  return true;
}

const std::vector<std::size_t>& CompactSortedWriter::MembersInKeyOrder(const Frame& frame) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  const std::size_t count = frame.count;
  const auto keyAt = [&](std::size_t i) { return KeyOf(first[static_cast<std::ptrdiff_t>(i)]); };
  std::vector<std::size_t>& order = reorderScratch_.order;
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keyAt(a) < keyAt(b); });
  std::vector<std::size_t>& kept = reorderScratch_.kept;
  kept.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const bool overridden = i + 1 < count && keyAt(order[i]) == keyAt(order[i + 1]);
    if (!overridden) kept.push_back(order[i]);
  }
  return kept;
}

void CompactSortedWriter::RewriteInKeyOrder(const Frame& frame, const std::vector<std::size_t>& kept) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  std::string& text = reorderScratch_.text;
  text.clear();
  for (const std::size_t i : kept) {
    if (!text.empty()) text += ',';
    const Member& member = first[static_cast<std::ptrdiff_t>(i)];
    text.append(out_.data() + member.textBegin, member.textEnd - member.textBegin);
  }
  out_.resize(frame.textBegin);
  out_ += text;  // the scratch keeps its capacity: no rewritten object is over kRewriteLimit
}

void CompactSortedWriter::DeferKeyOrder(const Frame& frame, const std::vector<std::size_t>& kept) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  const std::size_t firstSpan = result_.members_.size();
  for (const std::size_t i : kept) {
    const Member& member = first[static_cast<std::ptrdiff_t>(i)];
    result_.members_.push_back({member.textBegin, member.textEnd});
  }
  result_.reorderings_.push_back({frame.textBegin, out_.size(), firstSpan, kept.size()});
}

}  // namespace kestrow
