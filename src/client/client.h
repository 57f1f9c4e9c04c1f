// The record behind a client handle, and the one request exchange with the admin endpoint.
#pragma once

#include <string>
#include <string_view>

#include <curl/curl.h>
#include <curlpp/Easy.hpp>

#include "kestrow.h"
#include "json/normalised_text.h"

class Client {
 public:
  explicit Client(const char* endpointUrl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts the request text to the endpoint and writes the normalised reply (or a failure text)
  // from response[0]. Returns the number of bytes written.
  int Exchange(const std::string& requestText, char* response);

  // What Exchange does with a reply body once the transfer is done: writes it normalised (or
  // the invalid-reply text). Returns the bytes written.
  int DeliverReply(std::string_view body, char* response);

  // Request builders: each makes its request document and hands its compact text to Exchange.
  int SendSimple(const char* requestType, const char* password, char* response);
  int SendAnnounce(const char* announcement, const char* password, char* response);
  int SendServerChat(const char* message, const char* password, char* response);
  int SendStateChange(const char* newState, const char* password, char* response);
  int SendLiveLogSync(int startIndex, const char* password, char* response);
  int SendGetLogFile(const char* logFileName, const char* password, char* response);
  int SendDeleteLogFile(const char* logFileName, const char* password, char* response);
  int SendBlacklistPlayer(const char* const* playerIds, int count, const char* password,
                          char* response);
  int SendUnBlacklistPlayer(const char* const* playerIds, int count, const char* password,
                            char* response);
  int SendKickPlayer(const char* const* playerIds, int count, const char* password,
                     char* response);
  int SendConfigSync(const char* const* items, int count, const char* password, char* response);

  // The single place where any text reaches the host's buffer: applies the response-buffer
  // bound and records the call's cause, and for a failure what LastErrorText tells a person
  // (`detail`, or the text itself). Returns the number of bytes written.
  int Deliver(char* response, std::string_view text, kestrow_failure cause, std::string_view detail = {});
  int Deliver(char* response, const kestrow::NormalisedText& text, kestrow_failure cause);

  // Every operation starts with no HTTP status; one refused for a null argument writes nothing.
  void ForgetLastHttpStatus() { lastHttpStatus = 0; }
  void RejectCall();

  void SetResponseBound(int size) { responseBound = size > 0 ? size : 0; }
  void SetTransferLimit(int milliseconds);
  kestrow_failure LastFailure() const { return lastFailure; }
  const char* LastErrorText() const { return lastErrorText.c_str(); }
  long LastHttpStatus() const { return lastHttpStatus; }

 private:
  int SendPlayerList(const char* requestType, const char* const* playerIds, int count,
                     const char* password, char* response);
  int SendSingleField(const char* requestType, const char* field, const char* value,
                      const char* password, char* response);
  // The header lines every request carries, for the client's whole life.
  struct HeaderList {
    HeaderList();
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    curl_slist* lines = nullptr;
  };

  CURL* Handle() { return session.getHandle(); }
  // Sets, once, the options every exchange shares; only the body changes from call to call.
  void SetSessionOptions();
  void ApplyTransferLimit();
  static std::size_t ReceiveReplyBytes(char* data, std::size_t size, std::size_t count, void* client);
  void ReserveForAnnouncedLength();
  std::string TransferErrorText(CURLcode result);
  static std::string NotJsonDetail(std::string_view body);
  template <typename Text>
  int DeliverText(char* response, const Text& text, kestrow_failure cause);
  // Gives back the reply's buffers when they have grown past what is worth keeping.
  void ReleaseLargeBuffers();

  const std::string url;
  const HeaderList headers;  // declared before the session, so that it outlives it
  curlpp::Easy session;
  std::string replyBody;     // the server's reply to the exchange in progress

  // Settings and diagnostics a host may use; none of them changes what is sent.
  int responseBound = 0;    // 0: no bound
  int transferLimitMs = 0;  // 0: the default one-second limit
  kestrow_failure lastFailure = KESTROW_INVALID_ARGUMENT;
  long lastHttpStatus = 0;
  std::string lastErrorText;             // what went wrong in the last call, for a person
  char transferError[CURL_ERROR_SIZE]{};  // libcurl's own message for a failed transfer
  kestrow::NormalisedText normalisedReply;  // reused between calls to spare allocations
};

// The type the public header names; MakeClient hands out these.
struct kestrow_client final : Client {
  using Client::Client;
};
