#include "client.h"
#include "reply_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "failure_texts.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace kestrow {

namespace {

// Counts the forks this process descends from: a child's is one more than its parent's at the
// fork. The busy guard records it, so that a child tells a call of its own from one that its
// parent was making when it forked.
std::atomic<unsigned> forkGeneration{1};

unsigned ForkGeneration() {
#if !defined(_WIN32)
  // Registered once; glibc drops the handler when the library is unloaded.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  static_cast<void>(registered);
#endif
  return forkGeneration.load(std::memory_order_relaxed);
}

std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The client whose last call in this thread was refused because another thread was in a call
// on it. Kept per thread, so that the refused call touches nothing of the handle.
struct BusyRefusal {
  const Client* client;
  std::uint64_t serial;
};
thread_local BusyRefusal busyRefusal{nullptr, 0};

constexpr const char* kBusyErrorText = "the handle was in a call in another thread; nothing was sent";

std::size_t SizeOf(std::string_view text) { return text.size(); }
std::size_t SizeOf(const NormalisedText& text) { return text.size(); }

void CopyOut(std::string_view text, char* response) {
  if (!text.empty()) std::memcpy(response, text.data(), text.size());
}
void CopyOut(const NormalisedText& text, char* response) { text.CopyTo(response); }

// The most a call may write under the response-buffer bound.
std::size_t WritableBytes(int bound) { return bound > 0 ? static_cast<std::size_t>(bound) : INT_MAX; }

// What is written in place of a text longer than the bound: the too-large text, or nothing
// when even that does not fit.
std::string_view TooLargeTextWithin(std::size_t writable) {
  return kTooLargeText.size() <= writable ? kTooLargeText : std::string_view{};
}

}  // namespace

Client::Client(const char* endpointUrl) : url(endpointUrl), serial(NextSerial()) {
  if (!SetSessionOptions()) throw std::runtime_error("libcurl cannot be limited to http and https");
}

Client::~Client() = default;

bool Client::RefusedAsBusyInThisThread() const {
  return busyRefusal.client == this && busyRefusal.serial == serial;
}

int Client::RefuseBusy(char* response) {
  busyRefusal = {this, serial};
  if (response == nullptr) return 0;
  int bound;
  {
    std::lock_guard lock(settingsMutex);
    bound = requested.responseBound;
  }
  const std::size_t writable = WritableBytes(bound);
  const std::string_view text =
      kTransferFailedText.size() <= writable ? kTransferFailedText : TooLargeTextWithin(writable);
  CopyOut(text, response);
  return static_cast<int>(text.size());
}

bool Client::TryEnterCall() noexcept {
  const unsigned generation = ForkGeneration();
  unsigned holder = 0;
  if (inCall.compare_exchange_strong(holder, generation, std::memory_order_acquire)) return true;
  if (holder == generation) return false;  // a call of this process
  // A call of the parent's, whose thread this process does not have: it never ends here.
  if (!inCall.compare_exchange_strong(holder, generation, std::memory_order_acquire)) return false;
  interruptedByFork = true;
  return true;
}

void Client::LeaveCall() noexcept { inCall.store(0, std::memory_order_release); }

void Client::ReplaceInterruptedSession() noexcept {
  interruptedByFork = false;
  // The parent's call may have been reading its reply as it arrived, on a thread this process
  // does not have: that reading is left as it is, never waited for or freed.
  static_cast<void>(replyStream.release());
  replyReading = ReplyReading::kWhole;
  LeaveInheritedConnections();
  try {
    auto fresh = std::make_unique<curlpp::Easy>();
    // The old session stays allocated and untouched: freeing it could act on the parent's
    // transfer (its connection, its multi handle). Once for each fork that interrupted a call.
    static_cast<void>(session.release());
    session = std::move(fresh);
  } catch (...) {
    return;  // no new session: this call fails as a transfer on the old one
  }
  certificateAuthoritySet = false;
  static_cast<void>(SetSessionOptions());  // as when the client was made, which checked it
  ApplyCertificateAuthority();
}

void Client::BeginCall() noexcept {
  if (RefusedAsBusyInThisThread()) busyRefusal = {nullptr, 0};
  if (interruptedByFork) ReplaceInterruptedSession();
  diagnostics.lastHttpStatus = 0;
  diagnostics.lastReplySize = 0;
  if (replyKept) {
    replyKept = false;
    ReleaseLargeBuffers();
  }
  TakeUpSettings();
}

template <typename Text>
int Client::WriteWithinBound(char* response, const Text& text, kestrow_failure cause) {
  const std::size_t writable = WritableBytes(active.responseBound);
  diagnostics.lastFailure = cause;
  if (SizeOf(text) > writable) {
    diagnostics.lastFailure = KESTROW_TOO_LARGE;
    diagnostics.lastErrorText = kTooLargeText;
    const std::string_view tooLarge = TooLargeTextWithin(writable);
    CopyOut(tooLarge, response);
    return static_cast<int>(tooLarge.size());
  }
  CopyOut(text, response);
  return static_cast<int>(SizeOf(text));
}

// What a failure tells a person never holds the call's secrets, whatever the server quoted.
int Client::Deliver(char* response, std::string_view text, kestrow_failure cause, std::string_view detail) {
  if (cause == KESTROW_OK) {
    diagnostics.lastErrorText.clear();
  } else {
    diagnostics.lastErrorText = CallSecrets().Apply(detail.empty() ? text : detail);
  }
  return WriteWithinBound(response, text, cause);
}

// A normalised reply refused as too large is kept, with what it borrows from the reply body,
// until the next call, so that the host can take it with CopyLastReply without asking again.
int Client::Deliver(char* response, const NormalisedText& text, kestrow_failure cause) {
  diagnostics.lastErrorText.clear();
  diagnostics.lastReplySize = text.size() <= INT_MAX ? static_cast<int>(text.size()) : 0;
  const int written = WriteWithinBound(response, text, cause);
  replyKept = diagnostics.lastFailure == KESTROW_TOO_LARGE && diagnostics.lastReplySize > 0;
  return written;
}

void Client::RefuseMissingArgument() {
  diagnostics.lastFailure = KESTROW_INVALID_ARGUMENT;
  diagnostics.lastErrorText = "a required argument is NULL; nothing was sent";
}

kestrow_failure Client::LastFailure() const {
  return RefusedAsBusyInThisThread() ? KESTROW_BUSY : diagnostics.lastFailure;
}

const char* Client::LastErrorText() const {
  return RefusedAsBusyInThisThread() ? kBusyErrorText : diagnostics.lastErrorText.c_str();
}

long Client::LastHttpStatus() const { return RefusedAsBusyInThisThread() ? 0 : diagnostics.lastHttpStatus; }

int Client::LastReplySize() const { return RefusedAsBusyInThisThread() ? 0 : diagnostics.lastReplySize; }

int Client::CopyLastReply(char* buffer, int size) {
  if (buffer == nullptr || !replyKept || size < diagnostics.lastReplySize) return 0;
  normalisedReply.CopyTo(buffer);
  return diagnostics.lastReplySize;
}

// ---- Settings ----------------------------------------------------------------------------

template <typename Change>
void Client::ChangeSettings(Change&& change) {
  std::lock_guard lock(settingsMutex);
  change(requested);
  requestedVersion.store(requestedVersion.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Client::SetResponseBound(int size) {
  ChangeSettings([&](Settings& s) { s.responseBound = size > 0 ? size : 0; });
}

void Client::SetTransferLimit(int milliseconds) {
  ChangeSettings([&](Settings& s) { s.transferLimitMs = milliseconds > 0 ? milliseconds : 0; });
}

void Client::SetReplyLimit(long long bytes) {
  ChangeSettings([&](Settings& s) { s.replyLimit = bytes > 0 ? bytes : 0; });
}

void Client::SetCertificateAuthority(const char* path) {
  auto copy = path != nullptr ? std::make_shared<const std::string>(path) : nullptr;
  ChangeSettings([&](Settings& s) { s.certificateAuthority = std::move(copy); });
}

// A setting made before the call started (in this thread, or in one the host synchronised with)
// shows in the version read here; the lock is taken only when there is something to take up.
void Client::TakeUpSettings() {
  if (requestedVersion.load(std::memory_order_acquire) == activeVersion) return;
  {
    std::lock_guard lock(settingsMutex);
    active = requested;
    activeVersion = requestedVersion.load(std::memory_order_relaxed);
  }
  ApplyTransferLimit();
  ApplyCertificateAuthority();
}

// What SetReplyLimit set, or the default: never below the bound's allowance for whitespace.
std::size_t Client::ReplyCeiling() const {
  using Bytes = unsigned long long;
  const Bytes fromBound = static_cast<Bytes>(active.responseBound) * KESTROW_REPLY_LIMIT_BOUND_FACTOR;
  const Bytes ceiling = active.replyLimit > 0 ? static_cast<Bytes>(active.replyLimit)
                                              : std::max<Bytes>(KESTROW_DEFAULT_REPLY_LIMIT, fromBound);
  return static_cast<std::size_t>(std::min<Bytes>(ceiling, SIZE_MAX));
}

}  // namespace kestrow
