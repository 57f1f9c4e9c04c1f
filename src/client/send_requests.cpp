// The builder methods of Client, one per request type, each a one-line wrapper: the operation
// table builds the request, Send posts it (or writes the refusal it carries).
#include "client.h"
#include "requests/operation_table.h"
#include "requests/request_texts.h"

namespace kestrow {

namespace {

int SendByCode(Client& client, int code, const OperationArguments& arguments, char* response) {
  return client.SendOperation(*FindOperation(code), arguments, response);
}

}  // namespace

// By its request type alone, whichever operation that is: sent as a change (at most once).
int Client::SendSimple(const char* requestType, const char* password, char* response) {
  return Send(Built([&] { return requests::SimpleText(requestType, password); }), response);
}
int Client::SendAnnounce(const char* announcement, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_ANNOUNCE, {announcement, nullptr, 0, password}, response);
}
int Client::SendServerChat(const char* message, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_SERVER_CHAT, {message, nullptr, 0, password}, response);
}
int Client::SendStateChange(const char* newState, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_STATE_CHANGE, {newState, nullptr, 0, password}, response);
}
int Client::SendLiveLogSync(int startIndex, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_LIVE_LOG, {nullptr, nullptr, startIndex, password}, response);
}
int Client::SendGetLogFile(const char* logFileName, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_GET_LOG_FILE, {logFileName, nullptr, 0, password}, response);
}
int Client::SendDeleteLogFile(const char* logFileName, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_DELETE_LOG_FILE, {logFileName, nullptr, 0, password}, response);
}
int Client::SendBlacklistPlayer(const char* const* playerIds, int count, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_BLACKLIST, {nullptr, playerIds, count, password}, response);
}
int Client::SendUnBlacklistPlayer(const char* const* playerIds, int count, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_UNBLACKLIST, {nullptr, playerIds, count, password}, response);
}
int Client::SendKickPlayer(const char* const* playerIds, int count, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_KICK_PLAYER, {nullptr, playerIds, count, password}, response);
}
int Client::SendConfigSync(const char* const* items, int count, const char* password, char* response) {
  return SendByCode(*this, KESTROW_OP_CONFIG_SYNC, {nullptr, items, count, password}, response);
}

}  // namespace kestrow
