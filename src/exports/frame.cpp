#include "frame.h"

#include <exception>
#include <string_view>

#include "client/failure_texts.h"
#include "client/json_text.h"

namespace kestrow {

bool ListPresent(const char* const* list, int count) {
  if (count <= 0) return true;
  if (list == nullptr) return false;
  for (int index = 0; index < count; ++index) {
    if (list[index] == nullptr) return false;
  }
  return true;
}

namespace {

std::string_view MessageOf(const std::exception& failure) {
  const char* message = failure.what();
  if (message == nullptr || *message == '\0') return kUnknownExceptionText;
  return std::string_view(message).substr(0, kMaxMessageLength);
}

}  // namespace

int DeliverCaughtFailure(Client& client, char* response) noexcept {
  try {
    throw;
  } catch (const InvalidRequestText&) {
    return client.Deliver(response, kInvalidUtf8Text, KESTROW_BAD_REQUEST);
  } catch (const std::exception& failure) {
    return client.Deliver(response, MessageOf(failure), KESTROW_INTERNAL);
  } catch (...) {
    return client.Deliver(response, kUnknownExceptionText, KESTROW_INTERNAL);
  }
}

}  // namespace kestrow
