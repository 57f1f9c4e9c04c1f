#include "client.h"

#include <climits>
#include <cstring>

#include "failure_texts.h"

Client::Client(const char* endpointUrl) : url(endpointUrl) {}

int Client::Deliver(char* response, std::string_view text, kestrow_failure cause) {
  const std::size_t limit = responseBound > 0 ? static_cast<std::size_t>(responseBound) : INT_MAX;
  lastFailure = cause;
  if (text.size() > limit) {
    lastFailure = KESTROW_TOO_LARGE;
    text = kestrow::kTooLargeText.size() <= limit ? kestrow::kTooLargeText : std::string_view{};
  }
  if (!text.empty()) std::memcpy(response, text.data(), text.size());
  return static_cast<int>(text.size());
}
