// A long reply normalised on a thread of its own while the rest of it arrives: the transfer and
// the normalising, each about as costly as the other for a long reply, then overlap, and the call
// ends soon after the last byte is in. The thread reads only what has arrived, up to the last
// place between two values that ValueBoundaries found, and waits for more in steps of
// kStepBytes; the rest is read on the call's own thread once the whole reply is in. The result
// is the same as normalising the whole reply after the transfer, whatever the reply.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#if defined(_WIN32)
#include <thread>
#else
#include <pthread.h>
#endif

#include "json/json.h"
#include "json/value_boundaries.h"

namespace kestrow {

class NormalisedText;

class ReplyStream {
 public:
  // The thread waits until at least this much more can be read: each wait costs a wake-up.
  static constexpr std::size_t kStepBytes = std::size_t{256} << 10;

  ReplyStream() = default;
  ~ReplyStream() { Stop(); }
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // Starts normalising the reply that begins at `text` into `out` (expected to be about
  // `expectedBytes` long, or 0), with its first `arrived` bytes in. The bytes must stay where
  // they are until Finish or Stop. False, with nothing started, where no thread could be had.
  bool Start(const char* text, std::size_t arrived, std::size_t expectedBytes, NormalisedText& out);
  // The next piece has arrived, right after the last.
  void Arrived(const char* from, const char* to);
  // With the whole reply, once the transfer is done: what NormaliseJsonText would return.
  bool Finish(std::string_view whole);
  // The reply is abandoned (the transfer failed, or the bytes must move): the thread ends.
  void Stop();

 private:
  void ReadAsItArrives();
  bool StartThread();
  void JoinThread();
  // Tells the thread to end, and waits for it.
  void EndThread();

  ValueBoundaries boundaries_;
  std::unique_ptr<ArrivingJsonText> text_;
  const char* textBegin_ = nullptr;
#if defined(_WIN32)
  std::thread reader_;
#else
  // Its stack is small: the reading needs little (it nests on the heap), and a thread's stack
  // is kept mapped by the C library after the thread ends.
  static constexpr std::size_t kStackBytes = std::size_t{256} << 10;
  pthread_t reader_{};
  bool readerRunning_ = false;
#endif
  std::mutex mutex_;
  std::condition_variable moreArrived_;
  // Guarded by mutex_:
  const char* readableTo_ = nullptr;  // the last place told
  const char* wanted_ = nullptr;      // the thread waits until readableTo_ reaches this
  bool ended_ = false;                // the thread is to stop waiting and end
};

}  // namespace kestrow
