#include "reply_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "json/huge_pages.h"

namespace kestrow {

namespace {

// Room is reserved in steps of this many bytes: a multiple of every page size.
constexpr std::size_t kStep = std::size_t{64} << 10;
// The largest reservation: in a 64-bit process address space is plentiful; a 32-bit one keeps
// most of its own, and a reply past this moves to the heap once.
constexpr std::size_t kLargestReservation =
    sizeof(void*) >= 8 ? std::size_t{1} << 40 : std::size_t{64} << 20;
// A reply starts on the heap and moves to a reservation, once, when it grows past this: most
// replies are small, and reserving and releasing address space for each handle costs more than
// they do (thousands of handles at once feel it). The heap's room, once grown, is kept between
// calls (within the 1 MiB a handle may keep, with room to spare for the little else it keeps):
// its pages are the kernel's no more, and a reply that fits costs no page fault. Past it, the
// reply's bytes are copied once into the reservation, which costs less than their faults would.
constexpr std::size_t kHeapPart = std::size_t{768} << 10;
// The reservation starts on a huge page's boundary and is advised to take huge pages throughout
// (where the system gives them): a reply that needs one is over kHeapPart, and a fault per 2 MiB
// instead of per 4 KiB spares most of what committing its pages costs.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A reply the server told to be shorter than this is reserved on the heap, at its told length:
// in a reservation of its own it would take a huge page, resident whole however little of it is
// written (a reply of 1 MiB would hold 2), or else a fault for every small page, which costs a
// short reply more than the heap does (whose pages the process holds already).
constexpr std::size_t kToldShortUnder = kHugePage;

std::size_t RoundUp(std::size_t bytes, std::size_t step) {
  return bytes > SIZE_MAX - step ? SIZE_MAX / step * step : (bytes + step - 1) / step * step;
}
std::size_t RoundUpToStep(std::size_t bytes) { return RoundUp(bytes, kStep); }

#if defined(_WIN32)
char* ReserveAddressSpace(std::size_t bytes) {
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}
char* ReserveOnHugePageBoundary(std::size_t bytes) { return ReserveAddressSpace(bytes); }
bool CommitPages(char* at, std::size_t bytes) {
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}
void ReleaseAddressSpace(char* at, std::size_t /*bytes*/) { VirtualFree(at, 0, MEM_RELEASE); }
#else
// PROT_NONE: the reservation is only address space, charged to nothing until committed.
char* ReserveAddressSpace(std::size_t bytes) {
  void* at = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return at == MAP_FAILED ? nullptr : static_cast<char*>(at);
}
bool CommitPages(char* at, std::size_t bytes) { return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0; }
void ReleaseAddressSpace(char* at, std::size_t bytes) { munmap(at, bytes); }
// Reserves a huge page more than asked and gives back what lies before the first boundary and
// after the room asked for.
char* ReserveOnHugePageBoundary(std::size_t bytes) {
  if (bytes > SIZE_MAX - kHugePage) return nullptr;
  char* const wider = ReserveAddressSpace(bytes + kHugePage);
  if (wider == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(wider);
  char* const aligned = wider + ((kHugePage - start % kHugePage) % kHugePage);
  const std::size_t before = static_cast<std::size_t>(aligned - wider);
  if (before > 0) ReleaseAddressSpace(wider, before);
  const std::size_t after = kHugePage - before;
  if (after > 0) ReleaseAddressSpace(aligned + bytes, after);
  return aligned;
}
#endif

}  // namespace

ReplyBuffer::~ReplyBuffer() { Unreserve(); }

void ReplyBuffer::Start(std::size_t ceiling) {
  ceiling_ = ceiling;
  size_ = 0;
  expectedBytes_ = 0;
  heap_.clear();
  heapOnly_ = false;
  Unreserve();  // one reply's, where ReleaseOver did not come after it
}

std::string_view ReplyBuffer::View() const {
  return reserved_ != nullptr ? std::string_view(reserved_, size_) : std::string_view(heap_);
}

bool ReplyBuffer::Append(const char* bytes, std::size_t count) {
  if (count > ceiling_ - size_) return false;
  const std::size_t needed = size_ + count;
  // Most replies: a piece that fits in the heap's room kept from earlier calls.
  if (reserved_ == nullptr && needed <= heap_.capacity() && (heapOnly_ || needed <= kHeapPart)) {
    heap_.append(bytes, count);  // within the room: cannot throw
    size_ = needed;
    return true;
  }
  if (reserved_ == nullptr && !heapOnly_ && needed > kHeapPart) MoveToReservation();
  if (reserved_ != nullptr && needed > reservedBytes_) {
    // Past the reservation: the bytes move to the heap, once.
    if (!HeapRoomFor(needed)) return false;
    heap_.assign(reserved_, size_);
    Unreserve();
    heapOnly_ = true;
  }
  if (reserved_ != nullptr) {
    if (!CommitFor(needed)) return false;
    std::memcpy(reserved_ + size_, bytes, count);
  } else if (!AppendToHeap(bytes, count)) {
    return false;
  }
  size_ = needed;
  return true;
}

bool ReplyBuffer::AppendToHeap(const char* bytes, std::size_t count) {
  if (!HeapRoomFor(size_ + count)) return false;
  heap_.append(bytes, count);  // within the room: cannot throw
  return true;
}

// The string's own growth would double past the ceiling: a reply near it would then hold up to
// twice the ceiling.
// Up to kHeapPart, the room never grows past it: the room kept between calls stays within the
// 1 MiB a handle may keep.
bool ReplyBuffer::HeapRoomFor(std::size_t needed) {
  if (heap_.capacity() >= needed) return true;
  const std::size_t most = needed <= kHeapPart ? std::min(kHeapPart, ceiling_) : ceiling_;
  try {
    // Into a fresh string: reserve on one that holds room already may round up to twice that.
    std::string grown;
    grown.reserve(std::min(std::max(needed, 2 * heap_.capacity()), most));
    grown.append(heap_);
    heap_.swap(grown);
  } catch (...) {
    return false;
  }
  return true;
}

// The bytes so far move from the heap into a reservation up to the ceiling; where none can be
// had, the reply stays on the heap.
void ReplyBuffer::MoveToReservation() {
  heapOnly_ = true;
  if (!Reserve(std::min(RoundUpToStep(ceiling_), kLargestReservation))) return;
  if (!CommitFor(size_)) {
    Unreserve();
    return;
  }
  if (size_ > 0) std::memcpy(reserved_, heap_.data(), size_);
  heap_.clear();  // its room is kept for the next reply
  heapOnly_ = false;
}

bool ReplyBuffer::Reserve(std::size_t bytes) {
  if (expectedBytes_ > 0 && expectedBytes_ < kToldShortUnder) return ReserveOnHeap(std::min(expectedBytes_, bytes));
  reserved_ = bytes > 0 ? ReserveOnHugePageBoundary(bytes) : nullptr;
  reservedBytes_ = reserved_ != nullptr ? bytes : 0;
  committedBytes_ = 0;
  AdviseHugePages();
  return reserved_ != nullptr;
}

// Room for the told length, all of it usable at once; a reply that passes it moves to the heap's
// string, as one past any reservation does.
bool ReplyBuffer::ReserveOnHeap(std::size_t bytes) {
  reserved_ = static_cast<char*>(::operator new(bytes, std::nothrow));
  reservedOnHeap_ = reserved_ != nullptr;
  reservedBytes_ = committedBytes_ = reserved_ != nullptr ? bytes : 0;
  return reserved_ != nullptr;
}

void ReplyBuffer::AdviseHugePages() {
  if (reserved_ != nullptr) PreferHugePages(reserved_, reservedBytes_);
}

// Commits pages for the first `bytes`, doubling what is committed so that a long reply takes
// few steps. Whole huge pages at a time: the kernel gives a huge page only to a range committed
// whole, and a part committed alone would take small pages for good.
bool ReplyBuffer::CommitFor(std::size_t bytes) {
  if (bytes <= committedBytes_) return true;
  if (reservedOnHeap_) return false;  // committed whole
  const std::size_t wanted = std::min(RoundUp(std::max({bytes, 2 * committedBytes_, kHugePage}), kHugePage), reservedBytes_);
  if (!CommitPages(reserved_ + committedBytes_, wanted - committedBytes_)) return false;
  committedBytes_ = wanted;
  return true;
}

// Huge pages whole: a part of one given back would split it, which costs more than it gives.
// Room reserved on the heap keeps its pages: given back, each would cost a fault when the next
// reply the heap's room holds touches it again, and such a reply is short.
void ReplyBuffer::GiveBack(const char* from, const char* to) {
  if (reserved_ == nullptr || reservedOnHeap_ || to <= from) return;
  DiscardPages(from, static_cast<std::size_t>(to - from), kHugePage);
}

void ReplyBuffer::Unreserve() {
  if (reservedOnHeap_) {
    ::operator delete(reserved_);
  } else if (reserved_ != nullptr) {
    ReleaseAddressSpace(reserved_, reservedBytes_);
  }
  reserved_ = nullptr;
  reservedOnHeap_ = false;
  reservedBytes_ = committedBytes_ = 0;
}

// A reservation is the size of the ceiling, which may be terabytes: kept between calls, it would
// hold that much of the process's address space for a reply the handle is not receiving, and a
// host with many handles under a limit on its address space (ulimit -v) would run out. Making
// one again costs a system call or two beside a reply of over 1 MiB. The heap's room is kept
// up to `bytes` (at most kHeapPart of it is ever grown for a reply that moves on).
void ReplyBuffer::ReleaseOver(std::size_t bytes) {
  if (reserved_ != nullptr) {
    Unreserve();
    size_ = 0;
  }
  if (heap_.capacity() > bytes) {
    std::string().swap(heap_);
    size_ = 0;
  }
}

}  // namespace kestrow
