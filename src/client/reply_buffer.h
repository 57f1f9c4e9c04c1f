// The bytes of one reply as they arrive, up to a ceiling. A reply starts on the heap, in room of
// under 1 MiB that is kept between calls; once it grows past that its room is reserved as
// address space once, up to the ceiling (on huge pages where the system gives them), and
// committed as the reply grows, so that growing never moves what came before: each piece costs
// its own copy and nothing more, however long the reply, and a reply that passes the ceiling is
// refused at the piece that passes it. The reservation lasts for one reply: a handle between
// calls holds no address space for a reply it is not receiving, however high its ceiling.
//
// A reply the server told to be short (under 2 MiB, ExpectBytes) is reserved on the heap instead,
// at its told length: a reservation's huge page would hold more than the reply.
//
// Where the system refuses the reservation (a 32-bit process short of address space, say), the
// bytes go to the heap instead and grow by doubling, never past the ceiling; the ceiling holds
// just the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrow {

class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  ~ReplyBuffer();
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  // Empties the buffer and sets the ceiling on the bytes it takes until the next Start.
  void Start(std::size_t ceiling);
  // Appends the bytes; false, and nothing appended, when they would take it past the ceiling
  // (or memory cannot be had).
  bool Append(const char* bytes, std::size_t count);
  // The reply's length as the server told it, before the reply passes the heap's room; 0 while
  // none is told. Until the next Start.
  void ExpectBytes(std::size_t bytes) { expectedBytes_ = bytes; }

  std::string_view View() const;
  std::size_t size() const { return size_; }
  std::size_t ceiling() const { return ceiling_; }
  // The bytes stand where they are for as long as the reply is no longer than this: 0 while
  // they are on the heap, the reservation's size once they are in it.
  std::size_t InPlaceUpTo() const { return reserved_ != nullptr ? reservedBytes_ : 0; }

  // Gives the reservation's pages wholly inside [from, to) back to the system, in whole huge
  // pages: the bytes there are gone (they read as zeros), the rest stay where they are. For
  // bytes nothing reads any more; the room stays reserved, and committed, for this reply.
  void GiveBack(const char* from, const char* to);

  // Gives back the reservation, address space and all, and the heap's room when it has grown
  // past `bytes`. The bytes held are gone.
  void ReleaseOver(std::size_t bytes);

 private:
  void MoveToReservation();
  bool AppendToHeap(const char* bytes, std::size_t count);
  // Room on the heap for `needed` bytes, by doubling up to the ceiling.
  bool HeapRoomFor(std::size_t needed);
  bool Reserve(std::size_t bytes);
  bool ReserveOnHeap(std::size_t bytes);
  bool CommitFor(std::size_t bytes);
  void Unreserve();
  void AdviseHugePages();

  char* reserved_ = nullptr;   // the reservation, when there is one
  bool reservedOnHeap_ = false;  // it is the heap's (ReserveOnHeap), not address space of its own
  std::size_t reservedBytes_ = 0;
  std::size_t committedBytes_ = 0;
  std::string heap_;           // the bytes while the reply is small, or where no reservation could be had
  bool heapOnly_ = false;      // this reply stays on the heap (no reservation could be had)
  std::size_t size_ = 0;
  std::size_t ceiling_ = 0;
  std::size_t expectedBytes_ = 0;
};

}  // namespace kestrow
