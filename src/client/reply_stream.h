// A long reply normalised on a thread of its own while the rest of it arrives: the transfer and
// the normalising, each about as costly as the other for a long reply, then overlap, and the call
// ends soon after the last byte is in. The thread reads only what has arrived, up to the last
// place between two values that ValueBoundaries found, and waits for more in steps of
// kStepBytes; the rest is read on the call's own thread once the whole reply is in. The result
// is the same as normalising the whole reply after the transfer, whatever the reply.
//
// The text it writes grows beside the reply's bytes, and a reply that never ends would have both
// grow to its ceiling. So the reading holds its text only while the reply and the text together
// stay within the ceiling: the thread takes no step that could take them past it, and once the
// reply's bytes leave the text no room (RoomFor), the reading is stopped, its text given back,
// and the reply read whole at the end if it ends within its ceiling.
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
  // `expectedBytes` long, or 0; no more than `ceiling`), with its first `arrived` bytes in; the
  // reply and `out` together are to hold no more than `ceiling` bytes. The bytes must stay where
  // they are until Finish or Stop. False, with nothing started, where no thread could be had.
  bool Start(const char* text, std::size_t arrived, std::size_t expectedBytes, std::size_t ceiling,
             NormalisedText& out);
  // Whether the reply may grow to `replyBytes` with the text as it is and the thread's step: if
  // not, the reading is to be stopped before it does.
  bool RoomFor(std::size_t replyBytes);
  // The next piece has arrived, right after the last.
  void Arrived(const char* from, const char* to);
  // With the whole reply, once the transfer is done: what NormaliseJsonText would return.
  bool Finish(std::string_view whole);
  // The reply is abandoned (the transfer failed, the bytes must move, or there is no room for the
  // text): the thread ends, and what it wrote is given back.
  void Stop();

 private:
  // The most the text may grow by for each byte of reply read: a number may be written out at
  // over four times its length (1e15 is 1000000000000000.0), and a member of an object put in
  // order later keeps a span of 16 bytes (counted twice, see NormalisedText::MostHeldBytes).
  static constexpr std::size_t kMostHeldPerByte = 8;

  void ReadAsItArrives();
  // Under mutex_: the thread may read on to `readTo`, from `readFrom`, within the ceiling; if
  // so, heldBytes_ counts the most the step may take.
  bool TakeStep(const char* readFrom, const char* readTo);
  bool StartThread();
  void JoinThread();
  // Tells the thread to end, and waits for it.
  void EndThread();

  ValueBoundaries boundaries_;
  std::unique_ptr<ArrivingJsonText> text_;
  NormalisedText* out_ = nullptr;
  const char* textBegin_ = nullptr;
  std::size_t ceiling_ = 0;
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
  std::size_t arrivedBytes_ = 0;      // the reply's length, as RoomFor last allowed it
  std::size_t heldBytes_ = 0;         // the most the text holds, or may hold by the end of the thread's step
};

}  // namespace kestrow
