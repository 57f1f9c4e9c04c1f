// The compact sorted text of one reply, as the writer leaves it: the text in the order it was
// read, plus the objects whose members still have to be put in key order. Those are put in order
// while the text is copied out, so that no byte is moved more than a few times whatever the
// reply's shape (see the writer for when an object is reordered where it stands).
//
// Long stretches that are the same bytes as the text read (the strings of a log, say) are not
// copied in: they are borrowed from it, and copied out from there. Such a text must therefore
// stay as it is for as long as this is read, up to the next Clear or normalisation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "small_value_reader.h"
#include "text_buffer.h"

namespace kestrow {

class NormalisedText {
 public:
  // The length of the finished text.
  std::size_t size() const { return finishedSize_; }

  // Writes the finished text, exactly size() bytes, from destination[0].
  void CopyTo(char* destination) const;
  std::string ToString() const;
  // Calls `borrowed(from, length)` for each stretch of the text read that CopyTo copies from
  // there, in the order they stand in it: the rest of that text is no longer read.
  template <typename Borrowed>
  void ForEachBorrowed(Borrowed&& borrowed) const {
    for (const auto& stretch : borrowed_) borrowed(stretch.from, stretch.length);
  }
  // The finished text in a string; leaves this empty.
  std::string TakeText();

  void Clear();
  void Reserve(std::size_t bytes);
  // Gives back buffers that have grown past `bytes`, so that a large reply's memory does not
  // outlive its call.
  void ReleaseBuffersOver(std::size_t bytes);
  // The most memory this holds, counting what it may hold for a moment when one of its lists
  // next grows (to room twice its size, with the list copied in): the text written (room past it
  // is never written, and costs nothing until it is) and twice the lists' room.
  std::size_t MostHeldBytes() const;

 private:
  friend class CompactSortedWriter;

  struct Span {
    std::size_t begin, end;  // into text_
  };
  // text_[at, at + length) is left unwritten: its bytes are from[0, length).
  struct Borrowed {
    std::size_t at;
    const char* from;
    std::size_t length;
  };
  // An object's members, between its braces at [begin, end), to be written as the spans
  // members_[firstMember ...] in that order, separated by commas.
  struct Reordering {
    std::size_t begin, end, firstMember, memberCount;
  };

  // Called once the whole value is written.
  void Finish();
  // Copies text_[begin, end), borrowed stretches from where they are borrowed, to destination.
  char* CopyRange(std::size_t begin, std::size_t end, char* destination) const;
  const Reordering* FirstReorderingAfter(std::size_t position) const;
  template <typename Take, typename Comma>
  void Walk(Take&& take, Comma&& comma) const;

  TextBuffer text_;
  std::vector<Borrowed> borrowed_;  // by `at`
  std::vector<Reordering> reorderings_;  // by `begin`, once finished
  std::vector<Span> members_;
  // The small objects' reader, kept with its room between readings as the lists are: a small
  // reply then costs its reader no allocation.
  SmallValueReader smallReader_;
  bool membersDropped_ = false;  // some reordered object left out a member overridden by a duplicate
  std::size_t finishedSize_ = 0;
};

}  // namespace kestrow
