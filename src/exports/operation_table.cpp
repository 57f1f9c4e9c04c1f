#include "operation_table.h"

#include <iterator>
#include <string>
#include <string_view>

#include "json/json.h"
#include "requests/request_types.h"

namespace kestrow {
namespace {

namespace rt = request_type;
using Arguments = OperationArguments;

// The texts not built as JSON documents: the ping and the chat synchronisation.
constexpr std::string_view kPingText{R"({"RequestType":"PingServer"})"};
static_assert(kPingText.size() == 28);

// The chat-synchronisation text keeps RequestType first and one blank after the comma.
constexpr std::string_view kChatSyncPrefix{R"({"RequestType":"ChatSync", "Password":")"};
constexpr std::string_view kChatSyncSuffix{R"("})"};
static_assert(kChatSyncPrefix.size() == 39 && kChatSyncSuffix.size() == 2);

// The password goes in escaped but unchecked: bytes that are not valid UTF-8 are copied.
std::string ChatSyncText(std::string_view password) {
  std::string text;
  // Room for the password as given. Escaping can lengthen it, and the string then grows: a"b takes
  // 4 bytes once escaped, so the text is 39 + 4 + 2 = 45 bytes where 44 were reserved.
  text.reserve(kChatSyncPrefix.size() + password.size() + kChatSyncSuffix.size());
  text += kChatSyncPrefix;
  AppendEscapedString(text, password);
  text += kChatSyncSuffix;
  return text;
}

int Raw(Client& c, const Arguments& a, char* r) { return c.Exchange(a.text, r); }
int Ping(Client& c, const Arguments&, char* r) { return c.Exchange(std::string(kPingText), r); }
int ChatSync(Client& c, const Arguments& a, char* r) { return c.Exchange(ChatSyncText(a.password), r); }

// The template argument is the address of a named constant, since a string literal cannot be one.
// It is dereferenced when the operation runs.
template <const char* const* requestType>
int PasswordOnly(Client& c, const Arguments& a, char* r) {
  return c.SendSimple(*requestType, a.password, r);
}

using SingleFieldBuilder = int (Client::*)(const char*, const char*, char*);
// With the method as a template argument, each instantiation is its own ordinary function and
// needs no captured state, so its address can stand in the table.
template <SingleFieldBuilder builder>
int SingleField(Client& c, const Arguments& a, char* r) {
  return (c.*builder)(a.text, a.password, r);
}

int LiveLog(Client& c, const Arguments& a, char* r) { return c.SendLiveLogSync(a.number, a.password, r); }

using ListBuilder = int (Client::*)(const char* const*, int, const char*, char*);
// The number travels on as the list's count, so it must not exceed the entries the caller really
// supplied.
template <ListBuilder builder>
int WithList(Client& c, const Arguments& a, char* r) {
  return (c.*builder)(a.list, a.number, a.password, r);
}

constexpr Effect kReads = Effect::kReads;
constexpr Effect kChanges = Effect::kChanges;

// code, text, list, password, effect, run
constexpr OperationEntry kOperations[] = {
    {KESTROW_OP_RAW_REQUEST, true, false, false, kChanges, Raw},
    {KESTROW_OP_PING_SERVER, false, false, false, kReads, Ping},
    {KESTROW_OP_SYNC_CHAT, false, false, true, kReads, ChatSync},
    {KESTROW_OP_PLAYER_SYNC, false, false, true, kReads, PasswordOnly<&rt::kPlayerSync>},
    {KESTROW_OP_GAME_SYNC, false, false, true, kReads, PasswordOnly<&rt::kGameSync>},
    {KESTROW_OP_DISCONNECT_ALL, false, false, true, kChanges, PasswordOnly<&rt::kDisconnectAll>},
    {KESTROW_OP_LOAD_NEXT_GAME, false, false, true, kChanges, PasswordOnly<&rt::kLoadNextGame>},
    {KESTROW_OP_RESTART_GAME, false, false, true, kChanges, PasswordOnly<&rt::kRestart>},
    {KESTROW_OP_LIST_LOG_FILES, false, false, true, kReads, PasswordOnly<&rt::kListLogFiles>},
    {KESTROW_OP_MOD_LIST, false, false, true, kReads, PasswordOnly<&rt::kGetModList>},
    {KESTROW_OP_GET_CONFIG, false, false, true, kReads, PasswordOnly<&rt::kConfigSync>},
    {KESTROW_OP_ANNOUNCE, true, false, true, kChanges, SingleField<&Client::SendAnnounce>},
    {KESTROW_OP_SERVER_CHAT, true, false, true, kChanges, SingleField<&Client::SendServerChat>},
    {KESTROW_OP_STATE_CHANGE, true, false, true, kChanges, SingleField<&Client::SendStateChange>},
    {KESTROW_OP_LIVE_LOG, false, false, true, kReads, LiveLog},
    {KESTROW_OP_GET_LOG_FILE, true, false, true, kReads, SingleField<&Client::SendGetLogFile>},
    {KESTROW_OP_DELETE_LOG_FILE, true, false, true, kChanges, SingleField<&Client::SendDeleteLogFile>},
    {KESTROW_OP_BLACKLIST, false, true, true, kChanges, WithList<&Client::SendBlacklistPlayer>},
    {KESTROW_OP_UNBLACKLIST, false, true, true, kChanges, WithList<&Client::SendUnBlacklistPlayer>},
    {KESTROW_OP_KICK_PLAYER, false, true, true, kChanges, WithList<&Client::SendKickPlayer>},
    {KESTROW_OP_CONFIG_SYNC, false, true, true, kChanges, WithList<&Client::SendConfigSync>},
};

// Lookup uses the code as the index, so a row moved or inserted out of order must stop the build:
// PingServer stands at index 1 and its code must be 1.
constexpr bool IndexedByCode() {
  for (std::size_t index = 0; index < std::size(kOperations); ++index) {
    if (kOperations[index].code != static_cast<int>(index)) return false;
  }
  return true;
}
static_assert(IndexedByCode(), "each entry stands at its code's index");
// The order check alone would pass if rows were missing at the end. With the last code at 20, the
// table must hold 21 entries.
static_assert(std::size(kOperations) == KESTROW_OP_CONFIG_SYNC + 1, "every operation has an entry");

}  // namespace

const OperationEntry* FindOperation(int code) noexcept {
  // Both bounds are tested before indexing, so -1 and 21 give nullptr.
  return code >= 0 && code < static_cast<int>(std::size(kOperations)) ? &kOperations[code] : nullptr;
}

// An argument the entry does not need passes even when null. A needed list may also be null if its
// count is 0 or less, but not with a count of 2.
bool ArgumentsPresent(const OperationEntry& entry, const OperationArguments& arguments) noexcept {
  return (!entry.needsText || arguments.text != nullptr) && (!entry.needsPassword || arguments.password != nullptr) &&
         (!entry.needsList || ListPresent(arguments.list, arguments.number));
}

int RunEntry(const OperationEntry& entry, Client& client, const OperationArguments& arguments, char* response) {
  client.ExpectRequest(entry.effect == Effect::kChanges);
  return entry.run(client, arguments, response);
}

int RunExport(kestrow_client* client, int code, char* response, const OperationArguments& arguments) noexcept {
  const OperationEntry& entry = *FindOperation(code);
  return RunOperation(client, response, ArgumentsPresent(entry, arguments),
                      [&](Client& c) { return RunEntry(entry, c, arguments, response); });
}

}  // namespace kestrow
