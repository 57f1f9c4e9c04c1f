/*
 * Sends C++ allocations through malloc and free and, while the calling thread has counting
 * switched on, keeps a tally of its heap use. Every replaced operator new ends in Allocate and
 * every operator delete in Release, which share four thread-local counters. A measurement starts
 * with a reset, runs the work and then reads the counters, which keep their values after counting
 * stops.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace kestrow::bench {
namespace {

thread_local bool counting = false;
thread_local std::size_t held = 0;
thread_local std::size_t peak = 0;
thread_local std::size_t allocations = 0;

// aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
// = 128.
void* Allocate(std::size_t size, std::size_t alignment = 0) {
  void* block = alignment > alignof(std::max_align_t)
                    ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                    : std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (counting) {
    ++allocations;
    // The allocator's own block size is counted, so Release can subtract the same figure without a
    // stored header.
    held += malloc_usable_size(block);
    if (held > peak) peak = held;
  }
  return block;
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  if (counting) {
    const std::size_t size = malloc_usable_size(block);
    // A block from before the start, or from another thread, may be freed here; stopping at zero
    // keeps the unsigned count from wrapping.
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
// The nothrow forms must report failure as null, so the bad_alloc ends here.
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
