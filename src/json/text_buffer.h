// The growing text a writer writes: like std::string, but room it grows into is left
// unwritten (the writer may fill part of it later, or never, see NormalisedText), and it writes
// no terminating zero. Where the system can grow a mapping in place (Linux), room that grows past
// 1 MiB is mapped on its own and grown without copying: a long text growing while its reply
// arrives never holds two copies of itself, and the pages it has not written cost nothing.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kestrow {

// memcpy, with copies of up to 16 bytes done inline: most of what the writer appends is short
// (keys, numbers, literals), and a call per piece would cost more than the copy. Reads and
// writes only [from, from + count) and [to, to + count).
inline void CopyBytes(char* to, const char* from, std::size_t count) {
  if (count >= 8 && count <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + count - 8, from + count - 8, 8);
  } else if (count >= 4 && count < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + count - 4, from + count - 4, 4);
  } else if (count < 4) {
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, count);
  }
}

class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  TextBuffer& operator+=(char c) {
    if (size_ == capacity_) Grow(1);
    data_[size_++] = c;
    return *this;
  }
  TextBuffer& operator+=(std::string_view text) { return append(text.data(), text.size()); }
  TextBuffer& append(std::string_view text) { return append(text.data(), text.size()); }
  TextBuffer& append(const char* bytes, std::size_t count) {
    if (capacity_ - size_ < count) Grow(count);
    CopyBytes(data_ + size_, bytes, count);
    size_ += count;
    return *this;
  }
  // Grows the text by `count` bytes, left for the caller to write at the pointer returned.
  char* Extend(std::size_t count) {
    if (capacity_ - size_ < count) Grow(count);
    char* const at = data_ + size_;
    size_ += count;
    return at;
  }
  // Shrinks the text to `bytes`, or grows it to `bytes`, the new part unwritten.
  void resize(std::size_t bytes) {
    if (bytes > capacity_) Grow(bytes - size_);
    size_ = bytes;
  }
  void clear() { size_ = 0; }
  void reserve(std::size_t bytes);
  // Gives back the storage when it has grown past `bytes`.
  void ReleaseOver(std::size_t bytes);

 private:
  void Grow(std::size_t more);
  void GrowMapped(std::size_t bytes);
  void Free();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of its own, not from operator new
};

}  // namespace kestrow
