/*
 * Replaces global operator new and delete so that the forms defined here pass through Allocate and
 * Release, which update per-thread counters while counting is on. The HeapMeter methods only set
 * or read those counters, so the figures stay readable after StopOnThisThread and until the next
 * start clears them. ResidentMeter shares none of this state and asks the kernel through
 * /proc/self.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrow::bench {
namespace {

thread_local bool counting = false;
thread_local std::size_t held = 0;
thread_local std::size_t peak = 0;
thread_local std::size_t allocations = 0;

void* Allocate(std::size_t size, std::size_t alignment = 0) {
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // (100 + 63) / 64 * 64 = 128. malloc may answer a size of 0 with null, which the check below
  // would take for exhaustion, so it is asked for 1.
  void* block = alignment > alignof(std::max_align_t)
                    ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                    : std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (counting) {
    ++allocations;
    // Counted at the size malloc really set aside, which Release can ask for again from the
    // pointer alone.
    held += malloc_usable_size(block);
    if (held > peak) peak = held;
  }
  return block;
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  if (counting) {
    const std::size_t size = malloc_usable_size(block);
    // A block allocated before counting began was never added to held, so the subtraction stops at
    // 0 instead of wrapping: with 100 held, freeing 160 leaves 0.
    held = size > held ? 0 : held - size;
  }
  std::free(block);
}

}  // namespace

void HeapMeter::StartOnThisThread() {
  held = 0;
  peak = 0;
  allocations = 0;
  counting = true;
}
void HeapMeter::StopOnThisThread() { counting = false; }
void HeapMeter::ResetPeak() { peak = held; }
std::size_t HeapMeter::Held() { return held; }
std::size_t HeapMeter::Peak() { return peak; }
std::size_t HeapMeter::Allocations() { return allocations; }

namespace {

// A "Name:   123 kB" line of /proc/self/status, in bytes; 0 when there is none.
std::size_t StatusBytes(const char* name) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kilobytes = 0;
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The colon must follow at once, so a name that merely begins a longer one does not match.
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      kilobytes = std::strtoull(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kilobytes * 1024;
}

}  // namespace

bool ResidentMeter::Restart() {
  malloc_trim(0);
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  const bool restarted = std::fputs("5", refs) >= 0;  // 5: the resident set's high-water mark
  // The write is buffered, so a refusal by the kernel may show only when fclose flushes it; fclose
  // stands first so that it runs even after a failed fputs.
  return std::fclose(refs) == 0 && restarted;
}
std::size_t ResidentMeter::Resident() { return StatusBytes("VmRSS"); }
std::size_t ResidentMeter::Peak() { return StatusBytes("VmHWM"); }

}  // namespace kestrow::bench

using kestrow::bench::Allocate;
using kestrow::bench::Release;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
// Allocate reports failure by throwing, and an exception leaving a noexcept function would end the
// program, so it becomes null here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
