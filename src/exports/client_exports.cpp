// The library's version; making and freeing client handles, their settings and diagnostics.
#include <climits>

#include "client/client.h"

extern "C" {

KESTROW_API unsigned KestrowVersionNumber(void) { return KESTROW_VERSION_NUMBER; }

KESTROW_API const char* KestrowVersionString(void) { return KESTROW_VERSION_STRING; }

// A null url gives a null handle before anything is allocated, and a throwing constructor gives
// the same, so the host has one failure value to test.
KESTROW_API kestrow_client* MakeClient(const char* url) {
  if (url == nullptr) return nullptr;
  try {
    return new kestrow_client(url);
  } catch (...) {
    return nullptr;  // out of memory, or libcurl gave no session
  }
}

// Deleting a null pointer does nothing, so a null handle may be passed.
KESTROW_API void FreeClient(kestrow_client* client) { delete client; }

KESTROW_API void SetResponseBufferSize(kestrow_client* client, int size) {
  if (client != nullptr) client->SetResponseBound(size);
}

KESTROW_API void SetTimeout(kestrow_client* client, int milliseconds) {
  if (client != nullptr) client->SetTransferLimit(milliseconds);
}

KESTROW_API void SetReplyLimit(kestrow_client* client, long long bytes) {
  if (client != nullptr) client->SetReplyLimit(bytes);
}

KESTROW_API void SetCertificateAuthority(kestrow_client* client, const char* path) {
  if (client == nullptr) return;
  try {
    client->SetCertificateAuthority(path);
  } catch (...) {
    // Out of memory copying the path: the setting stays as it was.
  }
}

// A null handle reads as an invalid argument here, while the other getters fall back to empty text
// or 0.
KESTROW_API int LastFailure(const kestrow_client* client) {
  return client != nullptr ? client->LastFailure() : KESTROW_INVALID_ARGUMENT;
}

KESTROW_API const char* LastErrorText(const kestrow_client* client) {
  return client != nullptr ? client->LastErrorText() : "";
}

KESTROW_API int LastHttpStatus(const kestrow_client* client) {
  if (client == nullptr) return 0;
  const long status = client->LastHttpStatus();
  // A long may be wider than int, so the range is tested before the cast: 404 stays 404, a
  // negative or oversized value becomes 0.
  return status > 0 && status <= INT_MAX ? static_cast<int>(status) : 0;
}

KESTROW_API int LastReplySize(const kestrow_client* client) {
  return client != nullptr ? client->LastReplySize() : 0;
}

KESTROW_API int CopyLastReply(kestrow_client* client, char* buffer, int size) {
  if (client == nullptr) return 0;
  const kestrow::Client::Call call(*client);
  return call.Admitted() ? client->CopyLastReply(buffer, size) : 0;
}

}  // extern "C"
