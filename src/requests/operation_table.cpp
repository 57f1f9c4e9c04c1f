/*
 * Turns an operation code and its caller's arguments into a Request: the text to send, or a
 * refusal. FindOperation picks the row for a code, ArgumentsPresent tests the pointers that row
 * requires, and BuildRequest runs the row's builder and marks the result as a read or a change.
 * That order matters, because the builders use the required pointers without testing them for
 * null. The table is constant, so calls share no state; the only buffer is the `room` string,
 * which most builders fill and move into the request.
 */
#include "operation_table.h"

#include <iterator>
#include <string>
#include <string_view>

#include "json/json.h"
#include "request_texts.h"
#include "request_types.h"

namespace kestrow {
namespace {

namespace rt = request_type;
using Arguments = OperationArguments;

// Contract: the texts not built as JSON documents, byte for byte: the ping and the chat
// synchronisation.
constexpr std::string_view kPingText{R"({"RequestType":"PingServer"})"};
static_assert(kPingText.size() == 28);

// The chat-synchronisation text keeps RequestType first and one blank after the comma.
constexpr std::string_view kChatSyncPrefix{R"({"RequestType":"ChatSync", "Password":")"};
constexpr std::string_view kChatSyncSuffix{R"("})"};
static_assert(kChatSyncPrefix.size() == 39 && kChatSyncSuffix.size() == 2);

// The password goes in escaped but unchecked: bytes that are not valid UTF-8 are copied.
void WriteChatSyncText(std::string& out, std::string_view password) {
  // assign replaces whatever an earlier request left in `out` while keeping its capacity; the two
  // steps after it only append, so it must come first.
  out.assign(kChatSyncPrefix);
  AppendEscapedString(out, password);
  out += kChatSyncSuffix;
}

// Each row's build writes its text in `room` (see BuildRequest) and moves it into the request.
Request Raw(const Arguments& a, std::string& room) {
  // assign returns a reference to `room`; the move lets the lambda's result take over its buffer
  // instead of copying the text.
  return Built([&] { return std::move(room.assign(a.text)); });
}
Request Ping(const Arguments&, std::string& room) {
  return Built([&] { return std::move(room.assign(kPingText)); });
}
Request ChatSync(const Arguments& a, std::string& room) {
  return Built([&] {
    WriteChatSyncText(room, a.password);
    return std::move(room);
  });
}

// The parameter is the address of the constant holding the name, since a string literal's own
// address cannot be a template argument. Each instantiation is a plain function that fits the
// table's `build` pointer.
template <const char* const* requestType>
Request PasswordOnly(const Arguments& a, std::string& room) {
  return Built([&] {
    requests::WriteSimpleText(room, *requestType, a.password);
    return std::move(room);
  });
}

// The field each single-field request carries beside the envelope.
struct Field {
  const char* const* requestType;
  const char* name;
};
// These need static storage because SingleField takes their addresses as template arguments.
inline constexpr Field kAnnouncement{&rt::kAnnounce, "Announcement"};
inline constexpr Field kMessage{&rt::kServerChat, "Message"};
inline constexpr Field kNewState{&rt::kStateChange, "NewState"};
inline constexpr Field kLogFileToDelete{&rt::kDeleteLogFile, "LogFileName"};
inline constexpr Field kLogFileToGet{&rt::kGetLogFile, "LogFileName"};
// The texts write the field first: its name must sort before the envelope's "Password".
static_assert(std::string_view(kAnnouncement.name) < "Password" && std::string_view(kMessage.name) < "Password" &&
              std::string_view(kNewState.name) < "Password" && std::string_view(kLogFileToDelete.name) < "Password" &&
              std::string_view(kLogFileToGet.name) < "Password");

template <const Field* field>
Request SingleField(const Arguments& a, std::string& room) {
  return Built([&] {
    requests::WriteSingleFieldText(room, *field->requestType, field->name, a.text, a.password);
    return std::move(room);
  });
}

// Here `number` is the start index, not a count, so zero and negative values are written as they
// are.
Request LiveLog(const Arguments& a, std::string& room) {
  return Built([&] {
    requests::WriteLiveLogSyncText(room, a.number, a.password);
    return std::move(room);
  });
}

// The log-file fetch answers a name (or password) that cannot be sent with a text of its own.
Request GetLogFile(const Arguments& a, std::string& room) {
  // Not wrapped in Built, which would answer invalid UTF-8 with KESTROW_TEXT_INVALID_UTF8 instead
  // of the log file text.
  try {
    Request request;
    requests::WriteSingleFieldText(room, *kLogFileToGet.requestType, kLogFileToGet.name, a.text, a.password);
    request.text = std::move(room);
    return request;
  } catch (const std::exception&) {
    return Request::Refused(KESTROW_BAD_REQUEST, KESTROW_TEXT_INVALID_LOGFILE_NAME);
  }
}

template <const char* const* requestType>
Request WithList(const Arguments& a, std::string& room) {
  return Built([&] {
    // A count of zero or less leaves the ID member out and never touches `list`. A NULL entry
    // within the count throws, and Built turns that into KESTROW_INVALID_ARGUMENT with no text.
    requests::WritePlayerListText(room, *requestType, a.list, a.number, a.password);
    return std::move(room);
  });
}

// The configuration push answers an item that is not one complete JSON text with a text of its own.
Request ConfigPush(const Arguments& a, std::string& /*room*/) {
  // Kept outside the lambda so that an item refused by ConfigSyncText (nullopt, no exception) can
  // still be told from a text once Built has returned.
  std::optional<std::string> text;
  Request request = Built([&] {
    text = requests::ConfigSyncText(a.list, a.number, a.password);
    // The empty string only fills the request until the test below replaces it with a refusal.
    return text.value_or(std::string());
  });
  // Built's own refusal has to win: after an exception `text` is empty too, so without the first
  // test a NULL entry or an invalid password would be reported as an invalid item.
  if (!request.refused() && !text) return Request::Refused(KESTROW_BAD_REQUEST, KESTROW_TEXT_INVALID_ITEM);
  return request;
}

constexpr Effect kReads = Effect::kReads;
constexpr Effect kChanges = Effect::kChanges;
using enum Needs;

// A row's position is its code. `needs` covers pointers only; a count or start index is never
// required. A raw request counts as a change because its text is not examined, so it is sent at
// most once.
constexpr OperationEntry kOperations[] = {
    {.code = KESTROW_OP_RAW_REQUEST, .needs = kText, .effect = kChanges, .build = Raw},
    {.code = KESTROW_OP_PING_SERVER, .needs = kNothing, .effect = kReads, .build = Ping},
    {.code = KESTROW_OP_SYNC_CHAT, .needs = kPassword, .effect = kReads, .build = ChatSync},
    {.code = KESTROW_OP_PLAYER_SYNC, .needs = kPassword, .effect = kReads, .build = PasswordOnly<&rt::kPlayerSync>},
    {.code = KESTROW_OP_GAME_SYNC, .needs = kPassword, .effect = kReads, .build = PasswordOnly<&rt::kGameSync>},
    {.code = KESTROW_OP_DISCONNECT_ALL, .needs = kPassword, .effect = kChanges, .build = PasswordOnly<&rt::kDisconnectAll>},
    {.code = KESTROW_OP_LOAD_NEXT_GAME, .needs = kPassword, .effect = kChanges, .build = PasswordOnly<&rt::kLoadNextGame>},
    {.code = KESTROW_OP_RESTART_GAME, .needs = kPassword, .effect = kChanges, .build = PasswordOnly<&rt::kRestart>},
    {.code = KESTROW_OP_LIST_LOG_FILES, .needs = kPassword, .effect = kReads, .build = PasswordOnly<&rt::kListLogFiles>},
    {.code = KESTROW_OP_MOD_LIST, .needs = kPassword, .effect = kReads, .build = PasswordOnly<&rt::kGetModList>},
    {.code = KESTROW_OP_GET_CONFIG, .needs = kPassword, .effect = kReads, .build = PasswordOnly<&rt::kConfigSync>},
    {.code = KESTROW_OP_ANNOUNCE, .needs = kText | kPassword, .effect = kChanges, .build = SingleField<&kAnnouncement>},
    {.code = KESTROW_OP_SERVER_CHAT, .needs = kText | kPassword, .effect = kChanges, .build = SingleField<&kMessage>},
    {.code = KESTROW_OP_STATE_CHANGE, .needs = kText | kPassword, .effect = kChanges, .build = SingleField<&kNewState>},
    {.code = KESTROW_OP_LIVE_LOG, .needs = kPassword, .effect = kReads, .build = LiveLog},
    {.code = KESTROW_OP_GET_LOG_FILE, .needs = kText | kPassword, .effect = kReads, .build = GetLogFile},
    {.code = KESTROW_OP_DELETE_LOG_FILE, .needs = kText | kPassword, .effect = kChanges, .build = SingleField<&kLogFileToDelete>},
    {.code = KESTROW_OP_BLACKLIST, .needs = kList | kPassword, .effect = kChanges, .build = WithList<&rt::kBlacklistPlayer>},
    {.code = KESTROW_OP_UNBLACKLIST, .needs = kList | kPassword, .effect = kChanges, .build = WithList<&rt::kUnBlacklistPlayer>},
    {.code = KESTROW_OP_KICK_PLAYER, .needs = kList | kPassword, .effect = kChanges, .build = WithList<&rt::kKickPlayer>},
    {.code = KESTROW_OP_CONFIG_SYNC, .needs = kList | kPassword, .effect = kChanges, .build = ConfigPush},
};

// Evaluated at compile time; a row out of place, doubled or left out in the middle shifts a code
// away from its index and stops the build.
constexpr bool IndexedByCode() {
  for (std::size_t index = 0; index < std::size(kOperations); ++index) {
    if (kOperations[index].code != static_cast<int>(index)) return false;
  }
  return true;
}
static_assert(IndexedByCode(), "each entry stands at its code's index");
// Catches rows missing at the end, which IndexedByCode cannot notice because it looks only at the
// rows present.
static_assert(std::size(kOperations) == KESTROW_OP_CONFIG_SYNC + 1, "every operation has an entry");

// A null list is accepted when the count is zero or negative, as the builders then read no entry:
// (null, 0) passes, (null, 2) does not.
bool ListPresent(const char* const* list, int count) { return count <= 0 || list != nullptr; }

}  // namespace

const OperationEntry* FindOperation(int code) noexcept {
  // With 21 rows, code 20 finds the configuration push, while 21 and -1 give nullptr. The entry
  // lives as long as the program, so callers may keep the pointer.
  return code >= 0 && code < static_cast<int>(std::size(kOperations)) ? &kOperations[code] : nullptr;
}

bool ArgumentsPresent(const OperationEntry& entry, const OperationArguments& arguments) noexcept {
  // An argument the row does not require passes even when null. For a kick, needs is 2 | 4 = 6,
  // and 6 & 1 (kText) is 0, so its text is not looked at.
  return (!entry.Requires(kText) || arguments.text != nullptr) && (!entry.Requires(kPassword) || arguments.password != nullptr) &&
         (!entry.Requires(kList) || ListPresent(arguments.list, arguments.number));
}

Request BuildRequest(const OperationEntry& entry, const OperationArguments& arguments, std::string room) {
  Request request = entry.build(arguments, room);
  // Set after the build because builders leave the flag at its default of true; without this line
  // reads would be treated as changes and lose their second attempt.
  request.changesServer = entry.effect == Effect::kChanges;
  return request;
}

}  // namespace kestrow
