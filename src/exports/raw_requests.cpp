// Requests whose text is not built as a JSON document: the host's own text, the ping and the
// chat synchronisation (their texts are in the operation table).
#include "frame.h"

using kestrow::RunExport;

extern "C" {

KESTROW_API int RawRequest(kestrow_client* client, const char* request, char* response) {
  return RunExport(client, KESTROW_OP_RAW_REQUEST, response, {request, nullptr, 0, nullptr});
}

KESTROW_API int PingServer(kestrow_client* client, char* response) {
  return RunExport(client, KESTROW_OP_PING_SERVER, response, {});
}

KESTROW_API int SyncChat(kestrow_client* client, char* response, const char* password) {
  return RunExport(client, KESTROW_OP_SYNC_CHAT, response, {nullptr, nullptr, 0, password});
}

}  // extern "C"
