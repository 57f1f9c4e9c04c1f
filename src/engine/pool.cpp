#include "pool.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <new>
#include <stdexcept>

#include "client/call_frame.h"

namespace kestrow::engine {

namespace {

// The longest a driving thread sleeps with nothing to do; a submit or a cancel wakes it at once,
// and libcurl's own time-outs shorten the wait.
constexpr int kIdleWaitMs = 1000;

CURLM* MakeMulti() {
  // libcurl initialises itself when its first easy handle is made, not its first multi handle:
  // a pool made before any client must not be the first.
  curl_easy_cleanup(curl_easy_init());
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw std::bad_alloc();
  return multi;
}

}  // namespace

template <typename Key>
Pool::Call* Pool::CallMap<Key>::Find(Key key) const {
  const auto found = entries_.find(key);
  return found != entries_.end() ? found->second : nullptr;
}

template <typename Key>
void Pool::CallMap<Key>::Insert(Key key, Call* call) {
  if (kept_.empty()) {
    entries_.emplace(key, call);
    return;
  }
  typename Map::node_type entry = std::move(kept_.back());
  kept_.pop_back();
  entry.key() = key;
  entry.mapped() = call;
  entries_.insert(std::move(entry));
}

// An entry that finds no room among the kept ones is freed.
template <typename Key>
void Pool::CallMap<Key>::Erase(Key key) noexcept {
  typename Map::node_type entry = entries_.extract(key);
  if (entry.empty()) return;
  try {
    kept_.push_back(std::move(entry));
  } catch (...) {
  }
}

Pool::Driver::~Driver() {
  if (multi != nullptr) curl_multi_cleanup(multi);
}

Pool::Pool(int threads) : threaded_(threads > 0) {
  if (threads < 0 || threads > kMostThreads) throw std::invalid_argument("threads");
  const int drivers = std::max(threads, 1);
  for (int index = 0; index < drivers; ++index) {
    drivers_.push_back(std::make_unique<Driver>());
    drivers_.back()->multi = MakeMulti();
  }
  if (!threaded_) return;
  try {
    for (auto& driver : drivers_) driver->thread = std::thread([this, &d = *driver] { Drive(d); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (auto& driver : drivers_) {
      curl_multi_wakeup(driver->multi);
      if (driver->thread.joinable()) driver->thread.join();
    }
    throw;
  }
}

// The wakes are made under the lock that stopping is set under: a thread that has seen it may
// close its multi handle, and no wake reaches a closed one. Submits from then on are refused.
Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& driver : drivers_) Wake(*driver);
  }
  if (threaded_) {
    for (auto& driver : drivers_) driver->thread.join();
  } else {
    std::lock_guard driving(driving_);
    Step(*drivers_.front());
  }
}

void Pool::SetCallback(kestrow_callback callback, void* context) {
  std::lock_guard lock(mutex_);
  callback_ = callback;
  context_ = context;
}

// Called under the lock (see ~Pool).
void Pool::Wake(Driver& driver) {
  if (threaded_ && driver.multi != nullptr) curl_multi_wakeup(driver.multi);
}

// The blocking export's frame and the operation table's request, with the exchange taken over at
// the transfer: the request is built and the session made ready here, on the host's thread; the
// driver only adds the transfer to its multi handle. The handle stays in its call until the completion.
int Pool::Submit(kestrow_client* handle, int operation, char* response, const OperationArguments& arguments,
                 void* tag) noexcept {
  const OperationEntry* entry = FindOperation(operation);
  if (handle == nullptr || entry == nullptr) return KESTROW_INVALID_ARGUMENT;
  Client& client = *handle;
  Client::Call admission(client);
  if (!admission.Admitted()) {
    client.RefuseBusy(nullptr);
    return KESTROW_BUSY;
  }
  std::unique_ptr<Call> call;
  try {
    call.reset(new Call{handle, response, tag});
  } catch (...) {
    return KESTROW_INTERNAL;
  }
  // What the frame made of the call: nothing read past a NULL, a request to send, or a text
  // written at once (a refusal, or a failure while building).
  enum class Built { kNothing, kRequest, kWritten } built = Built::kNothing;
  bool changesServer = true;
  const int result = RunAdmitted(client, response, ArgumentsPresent(*entry, arguments), [&](Client& c) {
    built = Built::kWritten;
    Request request = BuildRequest(*entry, arguments, c.LendRequestRoom());
    if (request.refused()) {
      if (request.refusal == KESTROW_INVALID_ARGUMENT) built = Built::kNothing;
      return c.Refuse(request, response);
    }
    call->requestText = std::move(request.text);
    changesServer = request.changesServer;
    built = Built::kRequest;
    return 0;
  });
  if (built == Built::kNothing) return KESTROW_INVALID_ARGUMENT;  // nothing read past the NULL, nothing written
  if (built == Built::kRequest) {
    client.PrepareExchange(call->requestText, changesServer);
    client.UseSharedTransfer(true);
  } else {
    call->finished = true;
    call->result = result;
  }
  const std::size_t index = nextDriver_.fetch_add(1, std::memory_order_relaxed) % drivers_.size();
  call->driver = index;
  Driver& driver = *drivers_[index];
  int cause = KESTROW_OK;
  try {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      cause = KESTROW_CANCELLED;  // the pool is being freed (a callback submitting again)
    } else {
      // A driver that has calls waiting is awake already, or about to take them: a burst of
      // submits wakes it once, not once for each (each wake costs it a poll of all its sockets).
      const bool wake = driver.inbox.empty();
      call->serial = ++lastSerial_;
      inFlight_.Insert(&client, call.get());
      try {
        driver.inbox.push_back(std::move(call));
      } catch (...) {
        inFlight_.Erase(&client);
        throw;
      }
      ++pending_;
      if (wake) Wake(driver);
    }
  } catch (...) {
    cause = KESTROW_INTERNAL;
  }
  if (cause != KESTROW_OK) {
    if (!call->finished) client.UseSharedTransfer(false);
    client.GiveBackRequestRoom(std::move(call->requestText));
    return cause;
  }
  admission.Keep();
  return KESTROW_OK;
}

// True only for a call that will complete as cancelled: one whose outcome its driver has not
// yet taken (see EndsCancelled). A call that ended first, or was never sent (its request could
// not be built), keeps its own outcome, even while its completion waits to be delivered.
bool Pool::Cancel(const Client* client) {
  std::lock_guard lock(mutex_);
  Call* const found = inFlight_.Find(client);
  if (found == nullptr) return false;
  Call& call = *found;
  if (call.finished || call.ending) return false;
  if (call.cancelAsked) return true;
  Driver& driver = *drivers_[call.driver];
  driver.cancels.push_back({call.client->TransferHandle(), call.serial});
  call.cancelAsked = true;
  Wake(driver);
  return true;
}

// Once stopped, the thread closes its multi handle's connections itself, all threads at once.
void Pool::Drive(Driver& driver) {
  while (Step(driver)) curl_multi_poll(driver.multi, nullptr, 0, kIdleWaitMs, nullptr);
  CURLM* multi;
  {
    std::lock_guard lock(mutex_);
    multi = std::exchange(driver.multi, nullptr);
  }
  curl_multi_cleanup(multi);
}

bool Pool::Step(Driver& driver) {
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    driver.arrived.swap(driver.inbox);
    driver.cancelling.swap(driver.cancels);
    stopping = stopping_;
  }
  // Every cancel names a call that arrived before it: the arrivals are started (or delivered)
  // first. A cancel whose call has ended since finds nothing, even where the client's next call
  // runs on the same easy handle.
  for (auto& call : driver.arrived) Start(driver, std::move(call), stopping);
  driver.arrived.clear();
  for (const QueuedCancel& cancel : driver.cancelling) {
    if (StillRunning(driver, cancel)) End(driver, cancel.transfer, true, CURLE_OK);
  }
  driver.cancelling.clear();
  if (stopping) {
    while (!driver.running.Empty()) End(driver, driver.running.AnyKey(), true, CURLE_OK);
    return false;
  }
  int active = 0;
  curl_multi_perform(driver.multi, &active);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(driver.multi, &queued)) {
    if (message->msg == CURLMSG_DONE) End(driver, message->easy_handle, false, message->data.result);
  }
  return true;
}

void Pool::Start(Driver& driver, std::unique_ptr<Call> call, bool stopping) {
  if (call->finished) {
    const int result = call->result;
    Complete(std::move(call), result);
    return;
  }
  CURL* transfer = call->client->TransferHandle();
  try {
    driver.running.Insert(transfer, call.get());
  } catch (...) {
    call->client->UseSharedTransfer(false);
    const int result = call->client->FinishCancelled(call->response);
    Complete(std::move(call), result);
    return;
  }
  static_cast<void>(call.release());  // the running table owns it now
  if (stopping || curl_multi_add_handle(driver.multi, transfer) != CURLM_OK) {
    End(driver, transfer, stopping, CURLE_FAILED_INIT);
  }
}

bool Pool::StillRunning(const Driver& driver, const QueuedCancel& cancel) {
  const Call* const found = driver.running.Find(cancel.transfer);
  return found != nullptr && found->serial == cancel.serial;
}

// Ends a transfer that finished with `result`, or was cancelled, and delivers what the blocking
// export would have given.
void Pool::End(Driver& driver, CURL* transfer, bool cancelled, CURLcode result) {
  std::unique_ptr<Call> call(driver.running.Find(transfer));
  if (call == nullptr) return;
  driver.running.Erase(transfer);
  curl_multi_remove_handle(driver.multi, transfer);
  // A read that libcurl would have sent again on another kept connection goes once more, on a
  // fresh one, as the blocking exchange does.
  if (!cancelled && call->client->ResendOnFreshConnection(result) &&
      curl_multi_add_handle(driver.multi, transfer) == CURLM_OK) {
    driver.running.Insert(transfer, call.get());
    static_cast<void>(call.release());
    return;
  }
  Client& client = *call->client;
  client.UseSharedTransfer(false);
  const bool asCancelled = EndsCancelled(*call, cancelled);
  int written;
  try {
    written = asCancelled ? client.FinishCancelled(call->response) : client.FinishExchange(result, call->response);
  } catch (...) {
    written = WriteCaughtFailure(client, call->response);
  }
  Complete(std::move(call), written);
}

// Takes the call's outcome: cancelled when its driver ends it so, or when a CancelCall said 1
// for it before now (its transfer may have finished meanwhile); from here on CancelCall says 0.
bool Pool::EndsCancelled(Call& call, bool cancelled) {
  std::lock_guard lock(mutex_);
  call.ending = true;
  return cancelled || call.cancelAsked;
}

// The handle leaves its call before the host hears of it, so that the host may submit again at
// once (from the callback too).
void Pool::Complete(std::unique_ptr<Call> call, int result) {
  kestrow_client* client = call->client;
  client->GiveBackRequestRoom(std::move(call->requestText));
  const long status = client->CallHttpStatus();
  const kestrow_completion completion{client, call->tag, call->response, result, client->CallFailure(),
                                      status > 0 && status <= INT_MAX ? static_cast<int>(status) : 0};
  kestrow_callback callback;
  void* context;
  {
    std::lock_guard lock(mutex_);
    inFlight_.Erase(client);
    client->LeaveCall();
    callback = callback_;
    context = context_;
    if (callback == nullptr) {
      try {
        ready_.push_back(completion);
      } catch (...) {
        --pending_;  // no room to keep it: the buffer and the client tell the outcome
        return;
      }
      if (ready_.size() == 1) signal_.Raise();
      return;
    }
  }
  callback(&completion, context);
  std::lock_guard lock(mutex_);
  --pending_;
}

int Pool::Poll(kestrow_completion* completions, int capacity) {
  if (!threaded_) {
    std::lock_guard driving(driving_);
    Step(*drivers_.front());
  }
  if (completions == nullptr || capacity <= 0) return 0;
  std::lock_guard lock(mutex_);
  const int taken = static_cast<int>(std::min<std::size_t>(ready_.size(), static_cast<std::size_t>(capacity)));
  std::copy_n(ready_.begin(), taken, completions);
  ready_.erase(ready_.begin(), ready_.begin() + taken);
  pending_ -= taken;
  if (taken > 0 && ready_.empty()) signal_.Clear();
  return taken;
}

int Pool::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace kestrow::engine
