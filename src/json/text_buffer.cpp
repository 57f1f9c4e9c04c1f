#include "text_buffer.h"

#include <algorithm>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "huge_pages.h"

namespace kestrow {

namespace {

#if defined(__linux__)
// Room grown past this is mapped; room reserved at once stays the heap's (a text normalised from
// a whole reply is reserved once at its full length, and the heap may have that room at hand).
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
constexpr std::size_t kMappingStep = std::size_t{64} << 10;  // a multiple of every page size

std::size_t RoundUpToMappingStep(std::size_t bytes) {
  if (bytes > SIZE_MAX - kMappingStep) throw std::bad_alloc();
  return (bytes + kMappingStep - 1) / kMappingStep * kMappingStep;
}
#endif

}  // namespace

TextBuffer::~TextBuffer() { Free(); }

void TextBuffer::Free() {
#if defined(__linux__)
  if (mapped_) {
    munmap(data_, capacity_);
    mapped_ = false;
    return;
  }
#endif
  ::operator delete(data_);
}

// The text moves to the new room with what it holds (unwritten parts included, as they are).
void TextBuffer::reserve(std::size_t bytes) {
  if (capacity_ >= bytes) return;
  if (mapped_) {
    GrowMapped(bytes);
    return;
  }
  char* grown = static_cast<char*>(::operator new(bytes));
  PreferHugePages(grown, bytes);
  if (size_ > 0) std::memcpy(grown, data_, size_);
  ::operator delete(data_);
  data_ = grown;
  capacity_ = bytes;
}

void TextBuffer::ReleaseOver(std::size_t bytes) {
  if (capacity_ <= bytes) return;
  Free();
  data_ = nullptr;
  capacity_ = size_ = 0;
}

// Room for `more` bytes after the text, by doubling.
void TextBuffer::Grow(std::size_t more) {
  const std::size_t needed = size_ + more;
  if (needed < size_) throw std::bad_alloc();
  const std::size_t bytes = std::max({needed, 2 * capacity_, std::size_t{64}});
#if defined(__linux__)
  if (bytes >= kMappedFrom) {
    GrowMapped(bytes);
    return;
  }
#endif
  reserve(bytes);
}

// mremap moves the pages, not the bytes, where the room cannot grow where it is; the heap's room
// is copied into a mapping once. The whole mapping is advised at once: advice on a part of it
// would split it in two or three, and mremap grows only a mapping that is one piece (it fails
// with EFAULT otherwise). Where mremap fails all the same, the bytes move to a new mapping.
void TextBuffer::GrowMapped(std::size_t bytes) {
#if defined(__linux__)
  bytes = RoundUpToMappingStep(bytes);
  void* grown = mapped_ ? mremap(data_, capacity_, bytes, MREMAP_MAYMOVE) : MAP_FAILED;
  const bool moved = grown != MAP_FAILED;
  if (!moved) grown = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (!moved) {
    if (size_ > 0) std::memcpy(grown, data_, size_);
    Free();
    mapped_ = true;
  }
  data_ = static_cast<char*>(grown);
  capacity_ = bytes;
#if defined(MADV_HUGEPAGE)
  if (capacity_ >= kMappedFrom) madvise(data_, capacity_, MADV_HUGEPAGE);  // only advice
#endif
#else
  reserve(bytes);
#endif
}

}  // namespace kestrow
