/*
 * Gives an event loop a kernel object to wait on, whose state lasts until it is changed. Raise
 * makes it signalled or readable, Clear undoes that, and Handle is what the loop waits on. No lock
 * is taken and no state remembered here, so the caller keeps Raise and Clear in step.
 */
#include "ready_signal.h"

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#endif

namespace kestrow::engine {

#if defined(_WIN32)

// Manual reset (TRUE), so that a wait does not use the signal up; it starts unsignalled.
ReadySignal::ReadySignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (event_ == nullptr) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}
ReadySignal::~ReadySignal() { CloseHandle(event_); }
void ReadySignal::Raise() noexcept { SetEvent(event_); }
void ReadySignal::Clear() noexcept { ResetEvent(event_); }
std::intptr_t ReadySignal::Handle() const noexcept { return reinterpret_cast<std::intptr_t>(event_); }

#else

namespace {

void Check(bool made) {
  if (!made) throw std::system_error(errno, std::generic_category());
}

#if !defined(__linux__)
bool MakeNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0;
}
#endif

}  // namespace

ReadySignal::ReadySignal() {
#if defined(__linux__)
  readEnd_ = writeEnd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Check(readEnd_ >= 0);
#else
  int ends[2];
  Check(pipe(ends) == 0);
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  if (!MakeNonBlocking(readEnd_) || !MakeNonBlocking(writeEnd_)) {
    // Kept first, since close may overwrite errno.
    const int error = errno;
    close(readEnd_);
    close(writeEnd_);
    throw std::system_error(error, std::generic_category());
  }
#endif
}

ReadySignal::~ReadySignal() {
  close(readEnd_);
  if (writeEnd_ != readEnd_) close(writeEnd_);
}

// A full pipe or counter is readable already; so a write that cannot be made changes nothing.
void ReadySignal::Raise() noexcept {
  const std::uint64_t one = 1;
  // An eventfd takes only 8-byte writes; one byte is enough for a pipe.
  static_cast<void>(write(writeEnd_, &one, writeEnd_ == readEnd_ ? sizeof one : 1));
}

// Reads until nothing is left, which ends only because the descriptor is non-blocking: an eventfd
// gives its counter once, then fails with EAGAIN.
void ReadySignal::Clear() noexcept {
  char drained[64];
  while (read(readEnd_, drained, sizeof drained) > 0) {
  }
}

std::intptr_t ReadySignal::Handle() const noexcept { return readEnd_; }

#endif

}  // namespace kestrow::engine
