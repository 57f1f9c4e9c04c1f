// Requests whose document is the envelope alone.
#include "client/client.h"
#include "request_texts.h"

int Client::SendSimple(const char* requestType, const char* password, char* response) {
  return Exchange(kestrow::requests::SimpleText(requestType, password), response);
}
