// Every operation export, called with ordinary arguments, and the request body it must post.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kestrow.h"

namespace kestrow::test {

struct Operation {
  std::string name;
  std::function<int(kestrow_client*, char*)> call;  // ServerChat's result is reported as -1
  std::string expectedBody;
  bool returnsLength = true;
};

inline std::vector<Operation> AllOperations() {
  static const char* const kIds[] = {"76561198000000001", "42"};
  static const char* const kItems[] = {"{\"b\": 1, \"a\": \"x\"}", "\"s\"", "3", "true"};
  const auto passwordOnly = [](std::string name, int (*exported)(kestrow_client*, char*, const char*),
                               std::string type) {
    return Operation{name, [exported](kestrow_client* c, char* r) { return exported(c, r, "pw"); },
                     R"({"Password":"pw","RequestType":")" + type + "\"}"};
  };
  return {
      {"RawRequest", [](kestrow_client* c, char* r) { return RawRequest(c, "{\"x\": 1}", r); },
       "{\"x\": 1}"},
      {"PingServer", [](kestrow_client* c, char* r) { return PingServer(c, r); },
       R"({"RequestType":"PingServer"})"},
      {"SyncChat", [](kestrow_client* c, char* r) { return SyncChat(c, r, "pw"); },
       R"({"RequestType":"ChatSync", "Password":"pw"})"},
      passwordOnly("PlayerSyncRequest", PlayerSyncRequest, "PlayerSync"),
      passwordOnly("GameSyncRequest", GameSyncRequest, "GameSync"),
      passwordOnly("DisconnectAllRequest", DisconnectAllRequest, "DisconnectAll"),
      passwordOnly("LoadNextGameRequest", LoadNextGameRequest, "LoadNextGame"),
      passwordOnly("RestartGameRequest", RestartGameRequest, "Restart"),
      passwordOnly("ListLogFilesRequest", ListLogFilesRequest, "ListLogFiles"),
      passwordOnly("ModListRequest", ModListRequest, "GetModList"),
      passwordOnly("GetConfigRequest", GetConfigRequest, "ConfigSync"),
      {"AnnounceRequest", [](kestrow_client* c, char* r) { return AnnounceRequest(c, r, "Restart in 5", "pw"); },
       R"({"Announcement":"Restart in 5","Password":"pw","RequestType":"Announce"})"},
      {"ServerChat",
       [](kestrow_client* c, char* r) {
         ServerChat(c, "hello all", r, "pw");
         return -1;
       },
       R"({"Message":"hello all","Password":"pw","RequestType":"ServerChat"})", false},
      {"StateChangeRequest", [](kestrow_client* c, char* r) { return StateChangeRequest(c, r, "3", "pw"); },
       R"({"NewState":"3","Password":"pw","RequestType":"StateChange"})"},
      {"LiveLogRequest", [](kestrow_client* c, char* r) { return LiveLogRequest(c, 17, r, "pw"); },
       R"({"Password":"pw","RequestType":"LiveLogSync","StartIndex":17})"},
      {"GetLogFileRequest", [](kestrow_client* c, char* r) { return GetLogFileRequest(c, r, "game.log", "pw"); },
       R"({"LogFileName":"game.log","Password":"pw","RequestType":"GetLogFile"})"},
      {"DeleteLogFileRequest",
       [](kestrow_client* c, char* r) { return DeleteLogFileRequest(c, r, "old.log", "pw"); },
       R"({"LogFileName":"old.log","Password":"pw","RequestType":"DeleteLogFile"})"},
      {"BlacklistRequest", [](kestrow_client* c, char* r) { return BlacklistRequest(c, r, kIds, 2, "pw"); },
       R"({"Password":"pw","PlayerIDs":["76561198000000001","42"],"RequestType":"BlacklistPlayer"})"},
      {"UnBlacklistRequest", [](kestrow_client* c, char* r) { return UnBlacklistRequest(c, r, kIds, 2, "pw"); },
       R"({"Password":"pw","PlayerIDs":["76561198000000001","42"],"RequestType":"UnBlacklistPlayer"})"},
      {"KickPlayerRequest", [](kestrow_client* c, char* r) { return KickPlayerRequest(c, r, kIds, 2, "pw"); },
       R"({"Password":"pw","PlayerIDs":["76561198000000001","42"],"RequestType":"KickPlayer"})"},
      {"ConfigSyncRequest", [](kestrow_client* c, char* r) { return ConfigSyncRequest(c, r, kItems, 4, "pw"); },
       R"({"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"a":"x","b":1},"s",3,true]}})"},
  };
}

}  // namespace kestrow::test
