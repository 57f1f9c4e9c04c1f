// The exports of the request catalogue: each runs its entry of the operation table in the shared
// frame.
#include "frame.h"

using kestrow::RunExport;

namespace {

int RunPasswordOnly(kestrow_client* client, int code, char* response, const char* password) {
  return RunExport(client, code, response, {nullptr, nullptr, 0, password});
}

int RunSingleField(kestrow_client* client, int code, char* response, const char* value, const char* password) {
  return RunExport(client, code, response, {value, nullptr, 0, password});
}

int RunWithList(kestrow_client* client, int code, char* response, const char* const* list, int count,
             const char* password) {
  return RunExport(client, code, response, {nullptr, list, count, password});
}

}  // namespace

extern "C" {

KESTROW_API int PlayerSyncRequest(kestrow_client* client, char* response, const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_PLAYER_SYNC, response, password);
}
KESTROW_API int GameSyncRequest(kestrow_client* client, char* response, const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_GAME_SYNC, response, password);
}
KESTROW_API int DisconnectAllRequest(kestrow_client* client, char* response,
                                     const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_DISCONNECT_ALL, response, password);
}
KESTROW_API int LoadNextGameRequest(kestrow_client* client, char* response,
                                    const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_LOAD_NEXT_GAME, response, password);
}
KESTROW_API int RestartGameRequest(kestrow_client* client, char* response, const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_RESTART_GAME, response, password);
}
KESTROW_API int ListLogFilesRequest(kestrow_client* client, char* response,
                                    const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_LIST_LOG_FILES, response, password);
}
KESTROW_API int ModListRequest(kestrow_client* client, char* response, const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_MOD_LIST, response, password);
}
KESTROW_API int GetConfigRequest(kestrow_client* client, char* response, const char* password) {
  return RunPasswordOnly(client, KESTROW_OP_GET_CONFIG, response, password);
}

KESTROW_API int AnnounceRequest(kestrow_client* client, char* response, const char* announcement,
                                const char* password) {
  return RunSingleField(client, KESTROW_OP_ANNOUNCE, response, announcement, password);
}
KESTROW_API void ServerChat(kestrow_client* client, const char* message, char* response,
                            const char* password) {
  RunSingleField(client, KESTROW_OP_SERVER_CHAT, response, message, password);
}
KESTROW_API int StateChangeRequest(kestrow_client* client, char* response, const char* newState,
                                   const char* password) {
  return RunSingleField(client, KESTROW_OP_STATE_CHANGE, response, newState, password);
}
KESTROW_API int GetLogFileRequest(kestrow_client* client, char* response, const char* logFileName,
                                  const char* password) {
  return RunSingleField(client, KESTROW_OP_GET_LOG_FILE, response, logFileName, password);
}
KESTROW_API int DeleteLogFileRequest(kestrow_client* client, char* response,
                                     const char* logFileName, const char* password) {
  return RunSingleField(client, KESTROW_OP_DELETE_LOG_FILE, response, logFileName, password);
}
KESTROW_API int LiveLogRequest(kestrow_client* client, int startIndex, char* response,
                               const char* password) {
  return RunExport(client, KESTROW_OP_LIVE_LOG, response, {nullptr, nullptr, startIndex, password});
}

KESTROW_API int BlacklistRequest(kestrow_client* client, char* response,
                                 const char* const* playerIds, int count, const char* password) {
  return RunWithList(client, KESTROW_OP_BLACKLIST, response, playerIds, count, password);
}
KESTROW_API int UnBlacklistRequest(kestrow_client* client, char* response,
                                   const char* const* playerIds, int count,
                                   const char* password) {
  return RunWithList(client, KESTROW_OP_UNBLACKLIST, response, playerIds, count, password);
}
KESTROW_API int KickPlayerRequest(kestrow_client* client, char* response,
                                  const char* const* playerIds, int count, const char* password) {
  return RunWithList(client, KESTROW_OP_KICK_PLAYER, response, playerIds, count, password);
}

KESTROW_API int ConfigSyncRequest(kestrow_client* client, char* response,
                                  const char* const* items, int count, const char* password) {
  return RunWithList(client, KESTROW_OP_CONFIG_SYNC, response, items, count, password);
}

}  // extern "C"
