// The configuration push: host-supplied JSON item texts, parsed and sent as one array.
#include "client/client.h"
#include "client/failure_texts.h"
#include "client/json_text.h"
#include "request_types.h"

int Client::SendConfigSync(const char* const* items, int count, const char* password,
                           char* response) {
  nlohmann::json document = kestrow::RequestEnvelope(kestrow::request_type::kConfigSync, password);
  nlohmann::json parsedItems;  // stays null when there are no items
  try {
    for (int index = 0; index < count; ++index) {
      parsedItems.push_back(kestrow::ParseJsonText(items[index]));
    }
  } catch (const std::exception&) {
    return Deliver(response, kestrow::kInvalidItemText, KESTROW_BAD_REQUEST);
  }
  document["config_items"]["items"] = std::move(parsedItems);
  return Exchange(document.dump(), response);
}
