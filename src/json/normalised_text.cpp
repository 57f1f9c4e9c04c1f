#include "normalised_text.h"

#include <algorithm>
#include <cstring>

namespace kestrow {

void NormalisedText::Finish() {
  std::sort(reorderings_.begin(), reorderings_.end(),
            [](const Reordering& a, const Reordering& b) { return a.begin < b.begin; });
  // Reordering alone keeps the length: the members and the commas between them stay. Members
  // overridden by a later duplicate are left out, with whatever they hold: counting what is
  // taken is then the one sure way to the finished length.
  finishedSize_ = text_.size();
  if (reorderings_.empty() || !membersDropped_) return;
  finishedSize_ = 0;
  Walk([&](std::size_t begin, std::size_t end) { finishedSize_ += end - begin; }, [&] { ++finishedSize_; });
}

// The first object that begins after `position`. (An object's own first member begins where the
// object does, so a member's range never finds the object it belongs to.)
const NormalisedText::Reordering* NormalisedText::FirstReorderingAfter(std::size_t position) const {
  const auto found = std::upper_bound(reorderings_.begin(), reorderings_.end(), position,
                                      [](std::size_t p, const Reordering& r) { return p < r.begin; });
  return found == reorderings_.end() ? nullptr : &*found;
}

// Walks the finished text range by range: a range is taken up to the first reordered object in
// it, then that object's members in key order (each a range of its own, which may hold reordered
// objects in turn), then the range goes on after the object. `take(begin, end)` gets each piece
// of text_, `comma()` each comma between reordered members.
template <typename Take, typename Comma>
void NormalisedText::Walk(Take&& take, Comma&& comma) const {
  struct Task {
    std::size_t begin, end;    // a range still to take, or
    const Reordering* object;  // an object whose members are being taken
    std::size_t nextMember;
  };
  std::vector<Task> tasks{{0, text_.size(), nullptr, 0}};
  while (!tasks.empty()) {
    const Task task = tasks.back();
    tasks.pop_back();
    if (task.object != nullptr) {
      if (task.nextMember == task.object->memberCount) continue;
      if (task.nextMember > 0) comma();
      const Span member = members_[task.object->firstMember + task.nextMember];
      tasks.push_back({0, 0, task.object, task.nextMember + 1});
      tasks.push_back({member.begin, member.end, nullptr, 0});
      continue;
    }
    const Reordering* object = FirstReorderingAfter(task.begin);
    if (object == nullptr || object->begin >= task.end) {
      take(task.begin, task.end);
      continue;
    }
    take(task.begin, object->begin);
    tasks.push_back({object->end, task.end, nullptr, 0});
    tasks.push_back({0, 0, object, 0});
  }
}

char* NormalisedText::CopyRange(std::size_t begin, std::size_t end, char* destination) const {
  if (borrowed_.empty()) {
    if (end > begin) std::memcpy(destination, text_.data() + begin, end - begin);
    return destination + (end - begin);
  }
  // The first stretch that ends after `begin`.
  auto stretch = std::upper_bound(borrowed_.begin(), borrowed_.end(), begin,
                                  [](std::size_t p, const Borrowed& b) { return p < b.at + b.length; });
  for (std::size_t at = begin; at < end;) {
    if (stretch != borrowed_.end() && stretch->at <= at) {
      const std::size_t stop = std::min(end, stretch->at + stretch->length);
      std::memcpy(destination, stretch->from + (at - stretch->at), stop - at);
      destination += stop - at;
      at = stop;
      ++stretch;
      continue;
    }
    const std::size_t stop = stretch != borrowed_.end() ? std::min(end, stretch->at) : end;
    std::memcpy(destination, text_.data() + at, stop - at);
    destination += stop - at;
    at = stop;
  }
  return destination;
}

void NormalisedText::CopyTo(char* destination) const {
  if (reorderings_.empty()) {
    CopyRange(0, text_.size(), destination);
    return;
  }
  Walk([&](std::size_t begin, std::size_t end) { destination = CopyRange(begin, end, destination); },
       [&] { *destination++ = ','; });
}

std::string NormalisedText::ToString() const {
  std::string text(size(), '\0');
  CopyTo(text.data());
  return text;
}

std::string NormalisedText::TakeText() {
  std::string text = ToString();
  Clear();
  return text;
}

void NormalisedText::Reserve(std::size_t bytes) {
  text_.reserve(bytes);
}

void NormalisedText::Clear() {
  text_.clear();
  borrowed_.clear();
  reorderings_.clear();
  members_.clear();
  membersDropped_ = false;
  finishedSize_ = 0;
}

void NormalisedText::ReleaseBuffersOver(std::size_t bytes) {
  text_.ReleaseOver(bytes);
  if (borrowed_.capacity() * sizeof(Borrowed) > bytes) std::vector<Borrowed>().swap(borrowed_);
  if (reorderings_.capacity() * sizeof(Reordering) > bytes) std::vector<Reordering>().swap(reorderings_);
  if (members_.capacity() * sizeof(Span) > bytes) std::vector<Span>().swap(members_);
  smallReader_.ReleaseOver(bytes);
}

std::size_t NormalisedText::MostHeldBytes() const {
  const std::size_t lists = borrowed_.capacity() * sizeof(Borrowed) + reorderings_.capacity() * sizeof(Reordering) +
                            members_.capacity() * sizeof(Span);
  return text_.size() + 2 * lists;
}

}  // namespace kestrow
