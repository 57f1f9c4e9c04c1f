// The frame every operation export runs in: a null handle does nothing, a handle in a call in
// another thread is refused untouched, null arguments are refused before anything is read, and
// no exception ever reaches the host.
#pragma once

#include "client/client.h"

namespace kestrow {

template <typename... Pointers>
bool AllPresent(const Pointers*... pointers) {
  return ((pointers != nullptr) && ...);
}

// True when a list of `count` entries is given (any list, for a count of 0 or less). Its entries
// are not read here: each is read, and refused when NULL, only when it is about to be used.
inline bool ListPresent(const char* const* list, int count) { return count <= 0 || list != nullptr; }

// Writes the text for the exception being handled. Call it only from inside a catch block.
int DeliverCaughtFailure(Client& client, char* response) noexcept;

template <typename Operation>
int RunOperation(kestrow_client* handle, char* response, bool argumentsPresent,
                 Operation&& operation) noexcept {
  if (handle == nullptr) return 0;
  Client& client = *handle;
  const Client::Call call(client);
  if (!call.Admitted()) return client.RefuseBusy(response);
  client.BeginCall();
  if (response == nullptr || !argumentsPresent) {
    client.RejectCall();
    return 0;
  }
  try {
    return operation(client);
  } catch (...) {
    return DeliverCaughtFailure(client, response);
  }
}

}  // namespace kestrow
