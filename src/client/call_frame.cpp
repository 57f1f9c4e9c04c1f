#include "call_frame.h"

#include <exception>
#include <string_view>

#include "failure_texts.h"
#include "json/json.h"
#include "requests/request_texts.h"

namespace kestrow {

namespace {

std::string_view MessageOf(const std::exception& failure) {
  const char* message = failure.what();
  if (message == nullptr || *message == '\0') return kUnknownExceptionText;
  return std::string_view(message).substr(0, kMaxMessageLength);
}

}  // namespace

// The builders turn their own refusals into requests that say so (see requests/request.h); the
// same refusals are caught here too, for any text built outside a builder. The rest is a failure
// nobody planned for, memory running out above all.
int WriteCaughtFailure(Client& client, char* response) noexcept {
  try {
    throw;
  } catch (const requests::MissingListEntry&) {
    client.RefuseMissingArgument();
    return 0;
  } catch (const InvalidRequestText&) {
    return client.Deliver(response, kInvalidUtf8Text, KESTROW_BAD_REQUEST);
  } catch (const std::exception& failure) {
    return client.Deliver(response, MessageOf(failure), KESTROW_INTERNAL);
  } catch (...) {
    return client.Deliver(response, kUnknownExceptionText, KESTROW_INTERNAL);
  }
}

}  // namespace kestrow
