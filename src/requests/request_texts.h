// The request texts of the catalogue: each builds its request document and serialises it in the
// compact form. The builder methods of Client hand these texts to Exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrow::requests {

// Thrown when an entry of a host's list is NULL at the moment it is read: the call then ends
// with nothing sent and nothing written. (Not a std::exception, so that no guard meant for a
// malformed item takes it.)
struct MissingListEntry {};

// Each throws InvalidRequestText when a text or the password is not valid UTF-8.
std::string SimpleText(const char* requestType, const char* password);
std::string SingleFieldText(const char* requestType, const char* field, const char* value,
                            const char* password);
std::string LiveLogSyncText(std::int32_t startIndex, const char* password);
std::string PlayerListText(const char* requestType, const char* const* playerIds, int count,
                           const char* password);

// nullopt when an item is not one complete JSON text (or nests too deeply); no later item is
// read then.
// The entries of a list are read one at a time, each only when it is about to be used.
std::optional<std::string> ConfigSyncText(const char* const* items, int count,
                                          const char* password);

}  // namespace kestrow::requests
