// Counts the heap bytes the calling thread holds, and the most it held since the last reset,
// through replaced global operator new and delete.
#pragma once

#include <cstddef>

namespace kestrow::bench {

struct HeapMeter {
  static void StartOnThisThread();  // counts this thread's allocations from now on
  static void StopOnThisThread();
  static void ResetPeak();          // the peak restarts from what is held now
  static std::size_t Held();
  static std::size_t Peak();
};

}  // namespace kestrow::bench
