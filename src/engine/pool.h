// The engine: calls of many clients at once, each transfer on one of a few libcurl multi
// handles, each multi handle driven by one thread of the pool (or, with no threads, by the
// host's PollPool).
//
// Why several multi handles: libcurl 7.88 walks every connection a multi handle holds when a
// transfer is removed from it, so one multi handle with thousands of transfers slows down with
// the square of their number. Spread over one multi handle per thread, each walk stays short,
// and the threads share the work of the transfers. (The name cache is kept empty for the same
// reason: see Client::UseSharedTransfer.)
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "client/client.h"
#include "requests/operation_table.h"
#include "ready_signal.h"

namespace kestrow::engine {

class Pool {
 public:
  static constexpr int kMostThreads = 64;  // Contract: the header's most threads a pool takes

  explicit Pool(int threads);  // throws when memory, a multi handle, a thread or the signal cannot be had
  ~Pool();                     // cancels the calls in flight and delivers each
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void SetCallback(kestrow_callback callback, void* context);
  // Returns the cause: KESTROW_OK when the call was taken (one completion follows).
  int Submit(kestrow_client* client, int operation, char* response, const OperationArguments& arguments,
             void* tag) noexcept;
  bool Cancel(const Client* client);
  int Poll(kestrow_completion* completions, int capacity);
  int Pending() const;
  std::intptr_t ReadyHandle() const noexcept { return signal_.Handle(); }

 private:
  struct Call {
    kestrow_client* client;
    char* response;
    void* tag;
    std::string requestText{};  // in the client's lent room; posted in place: lives until the transfer ends
    std::size_t driver = 0;
    std::uint64_t serial = 0;  // tells it from the client's other calls on the same easy handle
    bool finished = false;     // ended when submitted (the request could not be built)
    int result = 0;
    // Guarded by the pool's mutex: a CancelCall that said 1, and the driver's taking the call's
    // outcome. Once the outcome is taken, a cancel comes too late and changes nothing.
    bool cancelAsked = false;
    bool ending = false;
  };

  // A cancel waiting for its driver: the call it names, by its transfer and its serial.
  struct QueuedCancel {
    CURL* transfer;
    std::uint64_t serial;
  };

  // The calls by their client or their transfer. The entry a call leaves is kept for the next
  // call's: a steady stream of calls inserts without allocating.
  template <typename Key>
  class CallMap {
   public:
    Call* Find(Key key) const;  // nullptr when none
    void Insert(Key key, Call* call);  // throws when memory cannot be had
    void Erase(Key key) noexcept;
    bool Empty() const { return entries_.empty(); }
    Key AnyKey() const { return entries_.begin()->first; }

   private:
    using Map = std::unordered_map<Key, Call*>;
    Map entries_;
    std::vector<typename Map::node_type> kept_;
  };

  // One multi handle and the transfers on it. The calls and cancels waiting for it are taken in
  // vectors that trade places with the waiting ones, so that each keeps the room it grew.
  struct Driver {
    CURLM* multi = nullptr;
    std::vector<std::unique_ptr<Call>> inbox;  // guarded by the pool's mutex
    std::vector<QueuedCancel> cancels;        // guarded by the pool's mutex
    std::vector<std::unique_ptr<Call>> arrived;  // the driving thread's alone, as the next two
    std::vector<QueuedCancel> cancelling;
    CallMap<CURL*> running;  // the calls owned
    std::thread thread;
    ~Driver();  // after every call has ended
  };

  void Drive(Driver& driver);
  // Moves the driver's transfers on as far as they go without waiting; false once stopping.
  bool Step(Driver& driver);
  void Start(Driver& driver, std::unique_ptr<Call> call, bool stopping);
  static bool StillRunning(const Driver& driver, const QueuedCancel& cancel);
  void End(Driver& driver, CURL* transfer, bool cancelled, CURLcode result);
  bool EndsCancelled(Call& call, bool cancelled);
  void Complete(std::unique_ptr<Call> call, int result);
  void Wake(Driver& driver);

  const bool threaded_;
  std::vector<std::unique_ptr<Driver>> drivers_;
  std::atomic<unsigned> nextDriver_{0};
  std::mutex driving_;  // without threads: one PollPool drives at a time

  mutable std::mutex mutex_;
  bool stopping_ = false;
  CallMap<const Client*> inFlight_;  // submitted, not yet delivered
  std::uint64_t lastSerial_ = 0;
  std::deque<kestrow_completion> ready_;
  int pending_ = 0;
  kestrow_callback callback_ = nullptr;
  void* context_ = nullptr;
  ReadySignal signal_;
};

}  // namespace kestrow::engine

// The type the public header names; MakePool hands out these.
struct kestrow_pool final : kestrow::engine::Pool {
  using Pool::Pool;
};
