// The exports of the request catalogue: each checks its pointers in the shared frame and hands
// its arguments to its builder.
#include "frame.h"
#include "requests/request_types.h"

namespace rt = kestrow::request_type;

namespace {

int PasswordOnly(kestrow_client* client, char* response, const char* password,
                 const char* requestType) {
  return kestrow::RunOperation(client, response, kestrow::AllPresent(password), [&](Client& c) {
    return c.SendSimple(requestType, password, response);
  });
}

using SingleFieldBuilder = int (Client::*)(const char*, const char*, char*);

int SingleField(kestrow_client* client, char* response, const char* value, const char* password,
                SingleFieldBuilder builder) {
  return kestrow::RunOperation(client, response, kestrow::AllPresent(value, password),
                               [&](Client& c) { return (c.*builder)(value, password, response); });
}

using ListBuilder = int (Client::*)(const char* const*, int, const char*, char*);

int WithList(kestrow_client* client, char* response, const char* const* list, int count,
             const char* password, ListBuilder builder) {
  const bool present = kestrow::AllPresent(password) && kestrow::ListPresent(list, count);
  return kestrow::RunOperation(client, response, present, [&](Client& c) {
    return (c.*builder)(list, count, password, response);
  });
}

}  // namespace

extern "C" {

KESTROW_API int PlayerSyncRequest(kestrow_client* client, char* response, const char* password) {
  return PasswordOnly(client, response, password, rt::kPlayerSync);
}
KESTROW_API int GameSyncRequest(kestrow_client* client, char* response, const char* password) {
  return PasswordOnly(client, response, password, rt::kGameSync);
}
KESTROW_API int DisconnectAllRequest(kestrow_client* client, char* response,
                                     const char* password) {
  return PasswordOnly(client, response, password, rt::kDisconnectAll);
}
KESTROW_API int LoadNextGameRequest(kestrow_client* client, char* response,
                                    const char* password) {
  return PasswordOnly(client, response, password, rt::kLoadNextGame);
}
KESTROW_API int RestartGameRequest(kestrow_client* client, char* response, const char* password) {
  return PasswordOnly(client, response, password, rt::kRestart);
}
KESTROW_API int ListLogFilesRequest(kestrow_client* client, char* response,
                                    const char* password) {
  return PasswordOnly(client, response, password, rt::kListLogFiles);
}
KESTROW_API int ModListRequest(kestrow_client* client, char* response, const char* password) {
  return PasswordOnly(client, response, password, rt::kGetModList);
}
KESTROW_API int GetConfigRequest(kestrow_client* client, char* response, const char* password) {
  return PasswordOnly(client, response, password, rt::kConfigSync);
}

KESTROW_API int AnnounceRequest(kestrow_client* client, char* response, const char* announcement,
                                const char* password) {
  return SingleField(client, response, announcement, password, &Client::SendAnnounce);
}
KESTROW_API void ServerChat(kestrow_client* client, const char* message, char* response,
                            const char* password) {
  SingleField(client, response, message, password, &Client::SendServerChat);
}
KESTROW_API int StateChangeRequest(kestrow_client* client, char* response, const char* newState,
                                   const char* password) {
  return SingleField(client, response, newState, password, &Client::SendStateChange);
}
KESTROW_API int GetLogFileRequest(kestrow_client* client, char* response, const char* logFileName,
                                  const char* password) {
  return SingleField(client, response, logFileName, password, &Client::SendGetLogFile);
}
KESTROW_API int DeleteLogFileRequest(kestrow_client* client, char* response,
                                     const char* logFileName, const char* password) {
  return SingleField(client, response, logFileName, password, &Client::SendDeleteLogFile);
}
KESTROW_API int LiveLogRequest(kestrow_client* client, int startIndex, char* response,
                               const char* password) {
  return kestrow::RunOperation(client, response, kestrow::AllPresent(password), [&](Client& c) {
    return c.SendLiveLogSync(startIndex, password, response);
  });
}

KESTROW_API int BlacklistRequest(kestrow_client* client, char* response,
                                 const char* const* playerIds, int count, const char* password) {
  return WithList(client, response, playerIds, count, password, &Client::SendBlacklistPlayer);
}
KESTROW_API int UnBlacklistRequest(kestrow_client* client, char* response,
                                   const char* const* playerIds, int count,
                                   const char* password) {
  return WithList(client, response, playerIds, count, password, &Client::SendUnBlacklistPlayer);
}
KESTROW_API int KickPlayerRequest(kestrow_client* client, char* response,
                                  const char* const* playerIds, int count, const char* password) {
  return WithList(client, response, playerIds, count, password, &Client::SendKickPlayer);
}

KESTROW_API int ConfigSyncRequest(kestrow_client* client, char* response,
                                  const char* const* items, int count, const char* password) {
  return WithList(client, response, items, count, password, &Client::SendConfigSync);
}

}  // extern "C"
