// Two meters of the memory a call holds.
//
// HeapMeter counts the heap bytes the calling thread holds, the most it held since the last
// reset, and its allocations, through replaced global operator new and delete (libcurl's own
// mallocs are not counted: what is counted is the library's C++ code, outside the transfer).
//
// ResidentMeter counts the whole process: the pages resident in it, every thread's heap and every
// mapping (a reply's reserved room, a text's own mappings, libcurl's buffers) alike, and the most
// that were resident since the mark was restarted (Linux's high-water mark of the resident set,
// restarted through /proc/self/clear_refs).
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

struct ResidentMeter {
  // Gives the heap's free memory back to the system (so that what a call allocates shows as
  // pages it makes resident, not as pages freed earlier and kept), then restarts the high-water
  // mark from what is resident now. False where the system has no such mark.
  static bool Restart();
  static std::size_t Resident();  // bytes resident now
  static std::size_t Peak();      // the most bytes resident since Restart
};

}  // namespace kestrow::bench
