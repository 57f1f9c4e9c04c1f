#include "reply_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "json/huge_pages.h"

namespace kestrow {

namespace {

// Room is reserved and committed in steps of this many bytes: a multiple of every page size.
constexpr std::size_t kStep = std::size_t{64} << 10;
// The largest reservation: in a 64-bit process address space is plentiful; a 32-bit one keeps
// most of its own, and a reply past this moves to the heap once.
constexpr std::size_t kLargestReservation =
    sizeof(void*) >= 8 ? std::size_t{1} << 40 : std::size_t{64} << 20;
// A reply starts on the heap and moves to a reservation, once, when it grows past this: most
// replies are small, and reserving and releasing address space for each handle costs more than
// they do (thousands of handles at once feel it).
constexpr std::size_t kHeapPart = std::size_t{256} << 10;
// The first bytes keep small pages: most long replies are a few hundred KiB, and a huge page
// would make each cost 2 MiB.
constexpr std::size_t kSmallPagePart = std::size_t{2} << 20;

std::size_t RoundUpToStep(std::size_t bytes) {
  return bytes > SIZE_MAX - kStep ? SIZE_MAX / kStep * kStep : (bytes + kStep - 1) / kStep * kStep;
}

#if defined(_WIN32)
char* ReserveAddressSpace(std::size_t bytes) {
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}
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
#endif

}  // namespace

ReplyBuffer::~ReplyBuffer() { Unreserve(); }

void ReplyBuffer::Start(std::size_t ceiling) {
  ceiling_ = ceiling;
  size_ = 0;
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
bool ReplyBuffer::HeapRoomFor(std::size_t needed) {
  if (heap_.capacity() >= needed) return true;
  try {
    heap_.reserve(std::min(std::max(needed, 2 * heap_.capacity()), ceiling_));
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
  std::string().swap(heap_);
  heapOnly_ = false;
}

bool ReplyBuffer::Reserve(std::size_t bytes) {
  reserved_ = bytes > 0 ? ReserveAddressSpace(bytes) : nullptr;
  reservedBytes_ = reserved_ != nullptr ? bytes : 0;
  committedBytes_ = 0;
  AdviseHugePages();
  return reserved_ != nullptr;
}

void ReplyBuffer::AdviseHugePages() {
  if (reserved_ != nullptr && reservedBytes_ > kSmallPagePart) {
    PreferHugePages(reserved_ + kSmallPagePart, reservedBytes_ - kSmallPagePart);
  }
}

// Commits pages for the first `bytes`, doubling what is committed so that a long reply takes
// few steps.
bool ReplyBuffer::CommitFor(std::size_t bytes) {
  if (bytes <= committedBytes_) return true;
  const std::size_t wanted = std::min(RoundUpToStep(std::max({bytes, 2 * committedBytes_, kStep})), reservedBytes_);
  if (!CommitPages(reserved_ + committedBytes_, wanted - committedBytes_)) return false;
  committedBytes_ = wanted;
  return true;
}

void ReplyBuffer::Unreserve() {
  if (reserved_ != nullptr) ReleaseAddressSpace(reserved_, reservedBytes_);
  reserved_ = nullptr;
  reservedBytes_ = committedBytes_ = 0;
}

// A reservation is the size of the ceiling, which may be terabytes: kept between calls, it would
// hold that much of the process's address space for a reply the handle is not receiving, and a
// host with many handles under a limit on its address space (ulimit -v) would run out. Making
// one again costs a system call or two beside a reply of hundreds of KiB.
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
