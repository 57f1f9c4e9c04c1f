// Large buffers come fresh from the kernel on every call that needs one (they are given back
// after it), and filling them page by page costs a page fault every 4 KiB. Where the system
// offers huge pages on request, a large buffer asks for them before it is first written.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrow {

inline void PreferHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // Only advice: where it is refused, the buffer works as it is.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

// Gives the pages wholly inside [data, data + bytes) back to the system, `granule` bytes (a page
// size) at a time; they read as zeros if touched again. Only advice: where it is not taken (or
// on systems without it), the pages stay as they are.
inline void DiscardPages(const void* data, std::size_t bytes, std::size_t granule) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + granule - 1) / granule * granule;
  const std::uintptr_t end = (start + bytes) / granule * granule;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
  static_cast<void>(granule);
#endif
}

}  // namespace kestrow
