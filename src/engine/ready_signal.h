// What an event loop waits on for a pool's completions: readable (an eventfd on Linux, a pipe on
// other POSIX systems) or signalled (an event on Windows) from Raise until Clear.
#pragma once

#include <cstdint>

namespace kestrow::engine {

class ReadySignal {
 public:
  ReadySignal();  // throws std::system_error when the system gives none
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  // Raise after Clear, and the other way round: each is called only on a change.
  void Raise() noexcept;
  void Clear() noexcept;
  std::intptr_t Handle() const noexcept;

 private:
#if defined(_WIN32)
  void* event_ = nullptr;
#else
  int readEnd_ = -1;
  int writeEnd_ = -1;  // the same descriptor as readEnd_ for an eventfd
#endif
};

}  // namespace kestrow::engine
