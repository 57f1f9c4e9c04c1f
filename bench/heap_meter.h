// Counts the heap bytes the calling thread holds, the most it held since the last reset, and its
// allocations, through replaced global operator new and delete (libcurl's own mallocs are not
// counted: what is counted is the library's C++ code, outside the transfer).
#pragma once

#include <cstddef>

namespace kestrow::bench {

struct HeapMeter {
  static void StartOnThisThread();  // counts this thread's allocations from now on
  static void StopOnThisThread();
  static void ResetPeak();          // the peak restarts from what is held now
  static std::size_t Held();
  static std::size_t Peak();
  static std::size_t Allocations();  // operator new calls since StartOnThisThread
};

}  // namespace kestrow::bench
