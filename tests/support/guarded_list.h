// A list of text pointers that ends where readable memory ends: the page after its last entry
// is mapped without access, so a call that reads one entry too many faults at once.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kestrow::test {

class GuardedList {
 public:
  explicit GuardedList(std::initializer_list<const char*> entries) {
#if defined(_WIN32)
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    page_ = system.dwPageSize;
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous;
    VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &previous);
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, page_, PROT_NONE);
#endif
    entries_ = reinterpret_cast<const char**>(base_ + page_) - entries.size();
    std::size_t index = 0;
    for (const char* entry : entries) entries_[index++] = entry;
  }
  ~GuardedList() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 2 * page_);
#endif
  }
  GuardedList(const GuardedList&) = delete;
  GuardedList& operator=(const GuardedList&) = delete;

  const char* const* entries() const { return entries_; }
  // A list whose very first entry cannot be read.
  const char* const* unreadable() const { return reinterpret_cast<const char* const*>(base_ + page_); }

 private:
  std::size_t page_;
  char* base_;
  const char** entries_;
};

}  // namespace kestrow::test
