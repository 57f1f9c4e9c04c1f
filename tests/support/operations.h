// Every operation export, called with ordinary arguments, and the request body it must post.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kestrow.h"

namespace kestrow::test {

// The same operation as the engine takes it: SubmitOperation's code and arguments.
struct Submission {
  // Fields an operation has no use for keep their defaults. The initialisers below are positional,
  // so the order of these members matters to the whole table.
  int operation;
  const char* text = nullptr;
  // Borrowed, as are the texts: the entries must outlive the submission, which holds for the
  // static arrays and literals used below.
  const char* const* list = nullptr;
  // The start index for a live log (17 below), or the number of entries in list (2 player IDs, 4
  // config items).
  int number = 0;
  const char* password = nullptr;
};

struct Operation {
  std::string name;
  std::function<int(kestrow_client*, char*)> call;  // ServerChat's result is reported as -1
  // The exact text, spaces included. RawRequest's body is the caller's own, and SyncChat's puts
  // RequestType first with a space after the comma; the others are compact, with keys in byte
  // order, so config_items comes after RequestType.
  std::string expectedBody;
  // False for ServerChat alone, whose call gives a fixed -1 that says nothing about the reply's
  // length.
  bool returnsLength = true;
  Submission submission{};
};

inline std::vector<Operation> AllOperations() {
  // Static because the submissions keep pointers to these arrays after the function returns, and
  // the lambdas use them without a capture.
  static const char* const kIds[] = {"76561198000000001", "42"};
  // Each entry is a JSON text of its own. The first is expected in the body as {"a":"x","b":1},
  // its spaces gone and its keys sorted, while the other three go in unchanged.
  static const char* const kItems[] = {"{\"b\": 1, \"a\": \"x\"}", "\"s\"", "3", "true"};
  // Builds the entry for an export that takes nothing but a password. The type is passed apart
  // from the name because they differ: RestartGameRequest posts Restart, and GetConfigRequest
  // posts ConfigSync, the type ConfigSyncRequest uses too, there with config_items added.
  const auto passwordOnly = [](std::string name, int (*exported)(kestrow_client*, char*, const char*),
                               std::string type, int code) {
    // The function pointer is captured by value, so the stored call stays usable after this helper
    // returns.
    return Operation{name, [exported](kestrow_client* c, char* r) { return exported(c, r, "pw"); },
                     R"({"Password":"pw","RequestType":")" + type + "\"}", true, {code, nullptr, nullptr, 0, "pw"}};
  };
  return {
      {"RawRequest", [](kestrow_client* c, char* r) { return RawRequest(c, "{\"x\": 1}", r); },
       "{\"x\": 1}", true, {KESTROW_OP_RAW_REQUEST, "{\"x\": 1}"}},
      {"PingServer", [](kestrow_client* c, char* r) { return PingServer(c, r); },
       R"({"RequestType":"PingServer"})", true, {KESTROW_OP_PING_SERVER}},
      {"SyncChat", [](kestrow_client* c, char* r) { return SyncChat(c, r, "pw"); },
       R"({"RequestType":"ChatSync", "Password":"pw"})", true, {KESTROW_OP_SYNC_CHAT, nullptr, nullptr, 0, "pw"}},
      passwordOnly("PlayerSyncRequest", PlayerSyncRequest, "PlayerSync", KESTROW_OP_PLAYER_SYNC),
      passwordOnly("GameSyncRequest", GameSyncRequest, "GameSync", KESTROW_OP_GAME_SYNC),
      passwordOnly("DisconnectAllRequest", DisconnectAllRequest, "DisconnectAll", KESTROW_OP_DISCONNECT_ALL),
      passwordOnly("LoadNextGameRequest", LoadNextGameRequest, "LoadNextGame", KESTROW_OP_LOAD_NEXT_GAME),
      passwordOnly("RestartGameRequest", RestartGameRequest, "Restart", KESTROW_OP_RESTART_GAME),
      passwordOnly("ListLogFilesRequest", ListLogFilesRequest, "ListLogFiles", KESTROW_OP_LIST_LOG_FILES),
      passwordOnly("ModListRequest", ModListRequest, "GetModList", KESTROW_OP_MOD_LIST),
      passwordOnly("GetConfigRequest", GetConfigRequest, "ConfigSync", KESTROW_OP_GET_CONFIG),
      {"AnnounceRequest", [](kestrow_client* c, char* r) { return AnnounceRequest(c, r, "Restart in 5", "pw"); },
       R"({"Announcement":"Restart in 5","Password":"pw","RequestType":"Announce"})", true,
       {KESTROW_OP_ANNOUNCE, "Restart in 5", nullptr, 0, "pw"}},
      {"ServerChat",
       [](kestrow_client* c, char* r) {
         // The reply buffer comes after the message here, unlike in AnnounceRequest. The -1 that
         // follows gives the lambda the int result that call needs.
         ServerChat(c, "hello all", r, "pw");
         return -1;
       },
       R"({"Message":"hello all","Password":"pw","RequestType":"ServerChat"})", false,
       {KESTROW_OP_SERVER_CHAT, "hello all", nullptr, 0, "pw"}},
      {"StateChangeRequest", [](kestrow_client* c, char* r) { return StateChangeRequest(c, r, "3", "pw"); },
       R"({"NewState":"3","Password":"pw","RequestType":"StateChange"})", true,
       {KESTROW_OP_STATE_CHANGE, "3", nullptr, 0, "pw"}},
      {"LiveLogRequest", [](kestrow_client* c, char* r) { return LiveLogRequest(c, 17, r, "pw"); },
       R"({"Password":"pw","RequestType":"LiveLogSync","StartIndex":17})", true,
       {KESTROW_OP_LIVE_LOG, nullptr, nullptr, 17, "pw"}},
      {"GetLogFileRequest", [](kestrow_client* c, char* r) { return GetLogFileRequest(c, r, "game.log", "pw"); },
       R"({"LogFileName":"game.log","Password":"pw","RequestType":"GetLogFile"})", true,
       {KESTROW_OP_GET_LOG_FILE, "game.log", nullptr, 0, "pw"}},
      {"DeleteLogFileRequest",
       [](kestrow_client* c, char* r) { return DeleteLogFileRequest(c, r, "old.log", "pw"); },
       R"({"LogFileName":"old.log","Password":"pw","RequestType":"DeleteLogFile"})", true,
       {KESTROW_OP_DELETE_LOG_FILE, "old.log", nullptr, 0, "pw"}},
      {"BlacklistRequest", [](kestrow_client* c, char* r) { return BlacklistRequest(c, r, kIds, 2, "pw"); },
       R"({"Password":"pw","PlayerIDs":["76561198000000001","42"],"RequestType":"BlacklistPlayer"})", true,
       {KESTROW_OP_BLACKLIST, nullptr, kIds, 2, "pw"}},
      {"UnBlacklistRequest", [](kestrow_client* c, char* r) { return UnBlacklistRequest(c, r, kIds, 2, "pw"); },
       R"({"Password":"pw","PlayerIDs":["76561198000000001","42"],"RequestType":"UnBlacklistPlayer"})", true,
       {KESTROW_OP_UNBLACKLIST, nullptr, kIds, 2, "pw"}},
      {"KickPlayerRequest", [](kestrow_client* c, char* r) { return KickPlayerRequest(c, r, kIds, 2, "pw"); },
       R"({"Password":"pw","PlayerIDs":["76561198000000001","42"],"RequestType":"KickPlayer"})", true,
       {KESTROW_OP_KICK_PLAYER, nullptr, kIds, 2, "pw"}},
      {"ConfigSyncRequest", [](kestrow_client* c, char* r) { return ConfigSyncRequest(c, r, kItems, 4, "pw"); },
       R"({"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"a":"x","b":1},"s",3,true]}})", true,
       {KESTROW_OP_CONFIG_SYNC, nullptr, kItems, 4, "pw"}},
  };
}

}  // namespace kestrow::test
