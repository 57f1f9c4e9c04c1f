// The frame of an admitted call, shared by the blocking exports and the engine: takes up the
// settings, refuses null arguments before anything is read, and turns every failure into its
// text. No exception leaves it.
#pragma once

#include "client.h"

namespace kestrow {

// Writes the text for the exception being handled. Call it only from inside a catch block.
int WriteCaughtFailure(Client& client, char* response) noexcept;

template <typename Operation>
int RunAdmitted(Client& client, char* response, bool argumentsPresent, Operation&& operation) noexcept {
  client.BeginCall();
  if (response == nullptr || !argumentsPresent) {
    client.RefuseMissingArgument();
    return 0;
  }
  try {
    return operation(client);
  } catch (...) {
    return WriteCaughtFailure(client, response);
  }
}

}  // namespace kestrow
