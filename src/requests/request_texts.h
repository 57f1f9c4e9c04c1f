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
//
// Each writes its text over `out`'s contents, in the room `out` already has (a caller that keeps
// one string from call to call allocates nothing once it has grown), and leaves `out` unspecified
// when it throws. The strings are written as the compact JSON writer writes them, and the members
// in ascending order of their keys, byte for byte what the JSON library's dump() gives for the
// same document.
void WriteSimpleText(std::string& out, const char* requestType, const char* password);
// `field` is the library's own member name, an ASCII name that sorts before "Password".
void WriteSingleFieldText(std::string& out, const char* requestType, const char* field, const char* value,
                          const char* password);
void WriteLiveLogSyncText(std::string& out, std::int32_t startIndex, const char* password);
// The entries are read one at a time, in order, each only when it is about to be written; a
// count of 0 or less writes no "PlayerIDs" member at all.
void WritePlayerListText(std::string& out, const char* requestType, const char* const* playerIds, int count,
                         const char* password);

// The same texts in a string of their own.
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
