/*
 * Overlaps two jobs on two threads: the caller's thread marks how far the arriving bytes can be
 * read, and a reader thread turns them into normalised text up to that mark. Start launches the
 * reader. For each piece, RoomFor weighs the reply's growth against the text, then Arrived moves
 * the mark and wakes the reader once a full step is ready. Either Finish or Stop joins the reader
 * before touching what it wrote, and Finish needs a Start that returned true.
 */
#include "reply_stream.h"

#include <algorithm>
#include <system_error>

#include "json/normalised_text.h"

namespace kestrow {

bool ReplyStream::Start(const char* text, std::size_t arrived, std::size_t expectedBytes, std::size_t ceiling,
                        NormalisedText& out) {
  Stop();
  boundaries_ = ValueBoundaries();
  readableTo_ = boundaries_.Read(text, text + arrived);
  wanted_ = nullptr;
  ended_ = false;
  arrivedBytes_ = arrived;
  heldBytes_ = 0;
  ceiling_ = ceiling;
  try {
    text_ = std::make_unique<ArrivingJsonText>(text, out, std::min(expectedBytes, ceiling));
  } catch (const std::bad_alloc&) {
    return false;
  }
  out_ = &out;
  textBegin_ = text;
  if (!StartThread()) {  // no thread to be had: the reply is read whole at the end
    text_.reset();
    return false;
  }
  return true;
}

#if defined(_WIN32)
bool ReplyStream::StartThread() {
  try {
    reader_ = std::thread(&ReplyStream::ReadAsItArrives, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ReplyStream::JoinThread() {
  if (reader_.joinable()) reader_.join();
}
#else
bool ReplyStream::StartThread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kStackBytes);
  const auto run = [](void* stream) -> void* {
    static_cast<ReplyStream*>(stream)->ReadAsItArrives();
    return nullptr;
  };
  readerRunning_ = pthread_create(&reader_, &attributes, run, this) == 0;
  pthread_attr_destroy(&attributes);
  return readerRunning_;
}

void ReplyStream::JoinThread() {
  if (!readerRunning_) return;
  pthread_join(reader_, nullptr);
  readerRunning_ = false;
}
#endif

void ReplyStream::Arrived(const char* from, const char* to) {
  const char* const place = boundaries_.Read(from, to);
  if (place == nullptr) return;
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    readableTo_ = place;
    // While wanted_ is still null the reader has yet to wait, and it checks readableTo_ before
    // sleeping, so no wake-up is lost.
    wake = wanted_ != nullptr && place >= wanted_;
  }
  if (wake) moreArrived_.notify_one();
}

bool ReplyStream::RoomFor(std::size_t replyBytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Testing replyBytes first keeps the subtraction from wrapping. With a ceiling of 100 and 40
  // held, a reply of 60 passes and 61 is refused.
  if (replyBytes > ceiling_ || heldBytes_ > ceiling_ - replyBytes) return false;
  arrivedBytes_ = replyBytes;
  return true;
}

bool ReplyStream::TakeStep(const char* readFrom, const char* readTo) {
  const std::size_t stepBytes = static_cast<std::size_t>(readTo - readFrom);
  const std::size_t room = ceiling_ - std::min(ceiling_, arrivedBytes_);
  const std::size_t held = out_->MostHeldBytes();
  // Dividing the room avoids overflow in the product. With a ceiling of 64 MiB, 40 arrived and 4
  // held, a step may read up to 20 / 8 = 2.5 MiB.
  if (held > room || stepBytes > (room - held) / kMostHeldPerByte) {
    heldBytes_ = held;
    return false;
  }
  heldBytes_ = held + stepBytes * kMostHeldPerByte;
  return true;
}

// The thread's loop. Whatever it leaves (the fast reader refused, memory ran out, or the ceiling
// leaves no room for the next step), Finish settles on the whole reply.
void ReplyStream::ReadAsItArrives() {
  const char* readTo = textBegin_;
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wanted_ = readTo + kStepBytes;
        moreArrived_.wait(lock, [&] { return ended_ || (readableTo_ != nullptr && readableTo_ >= wanted_); });
        if (ended_ || !TakeStep(readTo, readableTo_)) return;
        readTo = readableTo_;
      }
      // Read outside the lock, so Arrived and RoomFor need not wait for a whole step.
      if (!text_->ReadTo(readTo)) return;
      const std::size_t held = out_->MostHeldBytes();
      const std::lock_guard<std::mutex> lock(mutex_);
      // The measured size replaces the step's worst case, which gives the unused room back to the
      // reply.
      heldBytes_ = held;
    }
  } catch (const std::exception&) {
    text_->GiveUp();
  }
}

void ReplyStream::EndThread() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  moreArrived_.notify_one();
  JoinThread();
}

bool ReplyStream::Finish(std::string_view whole) {
  EndThread();
  const bool accepted = text_->Finish(whole);
  text_.reset();
  return accepted;
}

void ReplyStream::Stop() {
  EndThread();
  // After Finish there is no text_, so a later Stop leaves the finished result in out_ alone.
  if (text_ == nullptr) return;
  text_.reset();
  out_->Clear();
  out_->ReleaseBuffersOver(0);
}

}  // namespace kestrow
