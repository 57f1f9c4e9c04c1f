// The configuration push: host-supplied JSON item texts, parsed and sent as one array.
#include "client/client.h"
#include "client/failure_texts.h"
#include "request_texts.h"

int Client::SendConfigSync(const char* const* items, int count, const char* password,
                           char* response) {
  const auto requestText = kestrow::requests::ConfigSyncText(items, count, password);
  if (!requestText) return Deliver(response, kestrow::kInvalidItemText, KESTROW_BAD_REQUEST);
  return Exchange(std::move(*requestText), response);
}
