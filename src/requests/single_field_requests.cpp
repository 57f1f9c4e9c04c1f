// Requests that carry one field beside the envelope.
#include "client/client.h"
#include "client/failure_texts.h"
#include "request_texts.h"
#include "request_types.h"

namespace rt = kestrow::request_type;
using kestrow::requests::SingleFieldText;

// Posts the requests that add one field to the envelope. Four operations hand their type and
// member name to SendSingleField, which writes the value as a JSON string; the live log and the
// log-file fetch build their texts themselves.
int Client::SendSingleField(const char* requestType, const char* field, const char* value,
                            const char* password, char* response) {
  return Exchange(SingleFieldText(requestType, field, value, password), response);
}

int Client::SendAnnounce(const char* announcement, const char* password, char* response) {
  return SendSingleField(rt::kAnnounce, "Announcement", announcement, password, response);
}

int Client::SendServerChat(const char* message, const char* password, char* response) {
  return SendSingleField(rt::kServerChat, "Message", message, password, response);
}

int Client::SendStateChange(const char* newState, const char* password, char* response) {
  return SendSingleField(rt::kStateChange, "NewState", newState, password, response);
}

int Client::SendDeleteLogFile(const char* logFileName, const char* password, char* response) {
  return SendSingleField(rt::kDeleteLogFile, "LogFileName", logFileName, password, response);
}

// The index goes out as a JSON number, which SendSingleField cannot write, and StartIndex sorts
// after RequestType instead of before Password.
int Client::SendLiveLogSync(int startIndex, const char* password, char* response) {
  return Exchange(kestrow::requests::LiveLogSyncText(startIndex, password), response);
}

// The log-file fetch answers a name (or password) that cannot be sent with a text of its own.
int Client::SendGetLogFile(const char* logFileName, const char* password, char* response) {
  std::string requestText;
  // Only the building is guarded: with Exchange inside the try, an exception thrown while sending
  // would be answered as an invalid log file name.
  try {
    requestText = SingleFieldText(rt::kGetLogFile, "LogFileName", logFileName, password);
  } catch (const std::exception&) {
    return Deliver(response, kestrow::kInvalidLogFileNameText, KESTROW_BAD_REQUEST);
  }
  return Exchange(std::move(requestText), response);
}
