#include "text_buffer.h"

#include <algorithm>
#include <new>

#include "huge_pages.h"

namespace kestrow {

TextBuffer::~TextBuffer() { ::operator delete(data_); }

// The text moves to the new room with what it holds (unwritten parts included, as they are).
void TextBuffer::reserve(std::size_t bytes) {
  if (capacity_ >= bytes) return;
  char* grown = static_cast<char*>(::operator new(bytes));
  PreferHugePages(grown, bytes);
  if (size_ > 0) std::memcpy(grown, data_, size_);
  ::operator delete(data_);
  data_ = grown;
  capacity_ = bytes;
}

void TextBuffer::ReleaseOver(std::size_t bytes) {
  if (capacity_ <= bytes) return;
  ::operator delete(data_);
  data_ = nullptr;
  capacity_ = size_ = 0;
}

// Room for `more` bytes after the text, by doubling.
void TextBuffer::Grow(std::size_t more) {
  const std::size_t needed = size_ + more;
  if (needed < size_) throw std::bad_alloc();
  reserve(std::max({needed, 2 * capacity_, std::size_t{64}}));
}

}  // namespace kestrow
