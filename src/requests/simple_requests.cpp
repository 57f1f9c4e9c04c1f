// Requests whose document is the envelope alone.
#include "client/client.h"
#include "request_types.h"

int Client::SendSimple(const char* requestType, const char* password, char* response) {
  return Exchange(kestrow::RequestEnvelope(requestType, password).dump(), response);
}
