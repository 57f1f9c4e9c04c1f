#include "client.h"

#include <climits>
#include <cstring>

#include "failure_texts.h"

Client::Client(const char* endpointUrl) : url(endpointUrl) { SetSessionOptions(); }

Client::~Client() = default;

namespace {

std::size_t SizeOf(std::string_view text) { return text.size(); }
std::size_t SizeOf(const kestrow::NormalisedText& text) { return text.size(); }

void CopyOut(std::string_view text, char* response) {
  if (!text.empty()) std::memcpy(response, text.data(), text.size());
}
void CopyOut(const kestrow::NormalisedText& text, char* response) { text.CopyTo(response); }

}  // namespace

template <typename Text>
int Client::DeliverText(char* response, const Text& text, kestrow_failure cause) {
  const std::size_t limit = responseBound > 0 ? static_cast<std::size_t>(responseBound) : INT_MAX;
  lastFailure = cause;
  if (SizeOf(text) > limit) {
    lastFailure = KESTROW_TOO_LARGE;
    lastErrorText = kestrow::kTooLargeText;
    const std::string_view tooLarge = kestrow::kTooLargeText.size() <= limit ? kestrow::kTooLargeText : "";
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

int Client::Deliver(char* response, const kestrow::NormalisedText& text, kestrow_failure cause) {
  lastErrorText.clear();
  return DeliverText(response, text, cause);
}

void Client::RejectCall() {
  lastFailure = KESTROW_INVALID_ARGUMENT;
  lastErrorText = "a required argument is NULL; nothing was sent";
}
