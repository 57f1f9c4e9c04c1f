// The frame every operation export runs in: a null handle does nothing, a handle in a call in
// another thread is refused untouched, and the admitted call runs in the frame the engine's calls
// share (client/call_frame.h).
#pragma once

#include "client/call_frame.h"
#include "requests/operation_table.h"

namespace kestrow {

template <typename Operation>
int RunOperation(kestrow_client* handle, char* response, bool argumentsPresent,
                 Operation&& operation) noexcept {
  if (handle == nullptr) return 0;
  Client& client = *handle;
  const Client::Call call(client);
  if (!call.Admitted()) return client.RefuseBusy(response);
  return RunAdmitted(client, response, argumentsPresent, operation);
}

// An operation export: the table's entry for `code`, built and sent in the frame.
int RunExport(kestrow_client* client, int code, char* response, const OperationArguments& arguments) noexcept;

}  // namespace kestrow
