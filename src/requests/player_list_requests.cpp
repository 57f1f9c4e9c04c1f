// Requests that act on a list of players named by their IDs.
#include "client/client.h"
#include "request_texts.h"
#include "request_types.h"

namespace rt = kestrow::request_type;

// Sends the player operations along one path: each method supplies its RequestType text, and
// SendPlayerList builds the document and passes it to Exchange. The whole text is built before
// Exchange is entered, so a NULL entry or an ID that is not valid UTF-8 throws with nothing sent.
// A count of zero or less still sends a request, without the PlayerIDs member.
int Client::SendPlayerList(const char* requestType, const char* const* playerIds, int count,
                           const char* password, char* response) {
  return Exchange(kestrow::requests::PlayerListText(requestType, playerIds, count, password),
                  response);
}

int Client::SendBlacklistPlayer(const char* const* playerIds, int count, const char* password,
                                char* response) {
  return SendPlayerList(rt::kBlacklistPlayer, playerIds, count, password, response);
}

int Client::SendUnBlacklistPlayer(const char* const* playerIds, int count, const char* password,
                                  char* response) {
  return SendPlayerList(rt::kUnBlacklistPlayer, playerIds, count, password, response);
}

int Client::SendKickPlayer(const char* const* playerIds, int count, const char* password,
                           char* response) {
  return SendPlayerList(rt::kKickPlayer, playerIds, count, password, response);
}
