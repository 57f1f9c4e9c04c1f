// A list of text pointers that ends where readable memory ends: the page after its last entry
// is mapped without access, so a call that reads one entry too many faults at once.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "support/guarded_bytes.h"

namespace kestrow::test {

class GuardedList {
 public:
  explicit GuardedList(std::initializer_list<const char*> entries)
      : entries_(reinterpret_cast<const char**>(memory_.end()) - entries.size()) {
    std::size_t index = 0;
    for (const char* entry : entries) entries_[index++] = entry;
  }

  const char* const* entries() const { return entries_; }
  // A list whose very first entry cannot be read.
  const char* const* unreadable() const { return reinterpret_cast<const char* const*>(memory_.end()); }

 private:
  GuardedBytes memory_;
  const char** entries_;
};

}  // namespace kestrow::test
