#include "request_texts.h"

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "request_types.h"

namespace kestrow::requests {
namespace {

const char* ListEntry(const char* const* list, int index) {
  const char* entry = list[index];
  if (entry == nullptr) throw MissingListEntry{};
  return entry;
}

}  // namespace

std::string SimpleText(const char* requestType, const char* password) {
  return CompactText(RequestEnvelope(requestType, password));
}

std::string SingleFieldText(const char* requestType, const char* field, const char* value,
                            const char* password) {
  nlohmann::json document = RequestEnvelope(requestType, password);
  document[field] = value;
  return CompactText(document);
}

std::string LiveLogSyncText(std::int32_t startIndex, const char* password) {
  nlohmann::json document = RequestEnvelope(request_type::kLiveLogSync, password);
  document["StartIndex"] = static_cast<std::int64_t>(startIndex);
  return CompactText(document);
}

std::string PlayerListText(const char* requestType, const char* const* playerIds, int count,
                           const char* password) {
  nlohmann::json document = RequestEnvelope(requestType, password);
  for (int index = 0; index < count; ++index) {
    document["PlayerIDs"].push_back(ListEntry(playerIds, index));
  }
  return CompactText(document);
}

std::optional<std::string> ConfigSyncText(const char* const* items, int count,
                                          const char* password) {
  nlohmann::json document = RequestEnvelope(request_type::kConfigSync, password);
  nlohmann::json parsedItems;  // stays null when there are no items
  for (int index = 0; index < count; ++index) {
    const char* item = ListEntry(items, index);
    try {
      parsedItems.push_back(ParseJsonText(item));
    } catch (const std::exception&) {
      return std::nullopt;  // later entries are not read
    }
  }
  document["config_items"]["items"] = std::move(parsedItems);
  return CompactText(document);
}

}  // namespace kestrow::requests
