// Bytes that end where readable memory ends: the page after the last byte is mapped without
// access, so code that reads one byte too many faults at once.
#pragma once

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kestrow::test {

class GuardedBytes {
 public:
  GuardedBytes() {
#if defined(_WIN32)
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    page_ = system.dwPageSize;
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous;
    if (base_ == nullptr || !VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &previous)) {
      throw std::runtime_error("no guard page");
    }
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("no guard page");
    base_ = static_cast<char*>(mapped);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("no guard page");
#endif
  }
  ~GuardedBytes() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 2 * page_);
#endif
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // Where readable memory ends: the first byte of the page without access (page-aligned).
  char* end() const { return base_ + page_; }

  // `bytes` copied so that their last byte is the last readable one (at most a page of them).
  std::string_view Place(std::string_view bytes) {
    if (bytes.size() > page_) throw std::length_error("more than a page");
    char* const at = base_ + page_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return std::string_view(at, bytes.size());
  }

 private:
  std::size_t page_;
  char* base_;
};

}  // namespace kestrow::test
