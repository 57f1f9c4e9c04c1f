// A response buffer filled with a canary byte, so that tests can see every byte a call touched.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::test {

class CanaryBuffer {
 public:
  static constexpr char kCanary = '\x5A';

  explicit CanaryBuffer(std::size_t size = 1 << 16) : bytes_(size, kCanary) {}

  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // The buffer's size as a response-buffer bound: tests bind every handle to the buffer it
  // writes into, so that an over-long write fails an assertion instead of the test's heap.
  int bound() const { return static_cast<int>(bytes_.size()); }

  // The text a call wrote, given its result.
  std::string Text(int written) const { return std::string(bytes_.data(), Clamp(written)); }

  // True when every byte from `written` on still holds the canary.
  bool UntouchedFrom(int written) const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(Clamp(written)), bytes_.end(),
                       [](char byte) { return byte == kCanary; });
  }
  bool Untouched() const { return UntouchedFrom(0); }

 private:
  std::size_t Clamp(int written) const {
    return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), bytes_.size());
  }
  std::vector<char> bytes_;
};

}  // namespace kestrow::test
