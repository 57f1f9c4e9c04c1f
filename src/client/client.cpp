#include "client.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "failure_texts.h"

namespace {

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
std::size_t SizeOf(const kestrow::NormalisedText& text) { return text.size(); }

void CopyOut(std::string_view text, char* response) {
  if (!text.empty()) std::memcpy(response, text.data(), text.size());
}
void CopyOut(const kestrow::NormalisedText& text, char* response) { text.CopyTo(response); }

// The most a call may write under the response-buffer bound.
std::size_t WritableBytes(int bound) { return bound > 0 ? static_cast<std::size_t>(bound) : INT_MAX; }

// What is written in place of a text longer than the bound: the too-large text, or nothing
// when even that does not fit.
std::string_view TooLargeTextWithin(std::size_t writable) {
  return kestrow::kTooLargeText.size() <= writable ? kestrow::kTooLargeText : std::string_view{};
}

}  // namespace

Client::Client(const char* endpointUrl) : url(endpointUrl), serial(NextSerial()) { SetSessionOptions(); }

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
      kestrow::kTransferFailedText.size() <= writable ? kestrow::kTransferFailedText : TooLargeTextWithin(writable);
  CopyOut(text, response);
  return static_cast<int>(text.size());
}

void Client::BeginCall() noexcept {
  if (RefusedAsBusyInThisThread()) busyRefusal = {nullptr, 0};
  lastHttpStatus = 0;
  lastReplySize = 0;
  if (replyKept) {
    replyKept = false;
    ReleaseLargeBuffers();
  }
  TakeUpSettings();
}

template <typename Text>
int Client::DeliverText(char* response, const Text& text, kestrow_failure cause) {
  const std::size_t writable = WritableBytes(active.responseBound);
  lastFailure = cause;
  if (SizeOf(text) > writable) {
    lastFailure = KESTROW_TOO_LARGE;
    lastErrorText = kestrow::kTooLargeText;
    const std::string_view tooLarge = TooLargeTextWithin(writable);
    CopyOut(tooLarge, response);
    return static_cast<int>(tooLarge.size());
  }
  CopyOut(text, response);
  return static_cast<int>(SizeOf(text));
}

int Client::Deliver(char* response, std::string_view text, kestrow_failure cause, std::string_view detail) {
  lastErrorText = cause == KESTROW_OK ? std::string_view{} : detail.empty() ? text : detail;
  return DeliverText(response, text, cause);
}

// A normalised reply refused as too large is kept, with what it borrows from the reply body,
// until the next call, so that the host can take it with CopyLastReply without asking again.
int Client::Deliver(char* response, const kestrow::NormalisedText& text, kestrow_failure cause) {
  lastErrorText.clear();
  lastReplySize = text.size() <= INT_MAX ? static_cast<int>(text.size()) : 0;
  const int written = DeliverText(response, text, cause);
  replyKept = lastFailure == KESTROW_TOO_LARGE && lastReplySize > 0;
  return written;
}

void Client::RejectCall() {
  lastFailure = KESTROW_INVALID_ARGUMENT;
  lastErrorText = "a required argument is NULL; nothing was sent";
}

kestrow_failure Client::LastFailure() const {
  return RefusedAsBusyInThisThread() ? KESTROW_BUSY : lastFailure;
}

const char* Client::LastErrorText() const {
  return RefusedAsBusyInThisThread() ? kBusyErrorText : lastErrorText.c_str();
}

long Client::LastHttpStatus() const { return RefusedAsBusyInThisThread() ? 0 : lastHttpStatus; }

int Client::LastReplySize() const { return RefusedAsBusyInThisThread() ? 0 : lastReplySize; }

int Client::CopyLastReply(char* buffer, int size) {
  if (buffer == nullptr || !replyKept || size < lastReplySize) return 0;
  normalisedReply.CopyTo(buffer);
  return lastReplySize;
}

// ---- Settings ----------------------------------------------------------------------------

template <typename Change>
void Client::ChangeSettings(Change&& change) {
  std::lock_guard lock(settingsMutex);
  change(requested);
  ++requestedVersion;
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

void Client::TakeUpSettings() {
  {
    std::lock_guard lock(settingsMutex);
    if (requestedVersion == activeVersion) return;
    active = requested;
    activeVersion = requestedVersion;
  }
  ApplyTransferLimit();
  ApplyCertificateAuthority();
}

std::size_t Client::ReplyCeiling() const {
  if (active.replyLimit > 0) {
    return static_cast<unsigned long long>(active.replyLimit) < SIZE_MAX ? static_cast<std::size_t>(active.replyLimit)
                                                                         : SIZE_MAX;
  }
  const auto fromBound = static_cast<unsigned long long>(active.responseBound) * KESTROW_REPLY_LIMIT_BOUND_FACTOR;
  return static_cast<std::size_t>(std::min<unsigned long long>(
      std::max<unsigned long long>(KESTROW_DEFAULT_REPLY_LIMIT, fromBound), SIZE_MAX));
}
