// The record behind a client handle, and the one request exchange with the admin endpoint.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include <curlpp/Easy.hpp>

#include "kestrow.h"
#include "normalised_text.h"

class Client {
 public:
  explicit Client(const char* endpointUrl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts the request text to the endpoint and writes the normalised reply (or a failure text)
  // from response[0]. Returns the number of bytes written.
  int Exchange(const std::string& requestText, char* response);

  // What Exchange does with a reply body once the transfer is done: normalises it, resets the
  // session and writes the result (or the invalid-reply text). Returns the bytes written.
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
  // bound and records the call's cause. Returns the number of bytes written.
  int Deliver(char* response, std::string_view text, kestrow_failure cause);
  int Deliver(char* response, const kestrow::NormalisedText& text, kestrow_failure cause);

  // Every operation starts with no HTTP status; one refused for a null argument writes nothing.
  void BeginCall() { lastHttpStatus = 0; }
  void RejectCall() { lastFailure = KESTROW_INVALID_ARGUMENT; }

  void SetResponseBound(int size) { responseBound = size > 0 ? size : 0; }
  void SetTransferLimit(int milliseconds) { transferLimitMs = milliseconds > 0 ? milliseconds : 0; }
  kestrow_failure LastFailure() const { return lastFailure; }
  long LastHttpStatus() const { return lastHttpStatus; }

 private:
  int SendPlayerList(const char* requestType, const char* const* playerIds, int count,
                     const char* password, char* response);
  int SendSingleField(const char* requestType, const char* field, const char* value,
                      const char* password, char* response);
  void SetTransferLimitOption();
  // libcurl saves and restores the process's SIGPIPE action around a transfer, and around
  // freeing the session, unless told not to; from several threads at once those saves and
  // restores race and can leave the host's handler replaced. It is told not to whenever it
  // would otherwise do so: its sockets are written with MSG_NOSIGNAL, so a peer that has gone
  // raises no SIGPIPE either way.
  void LeaveSignalsAlone();
  template <typename Text>
  int DeliverText(char* response, const Text& text, kestrow_failure cause);
  // Gives back the reply's buffers when they have grown past what is worth keeping.
  void ReleaseLargeBuffers();

  curlpp::Easy session;
  std::ostringstream responseStream;
  const std::string url;

  // Settings and diagnostics a host may use; none of them changes what is sent.
  int responseBound = 0;    // 0: no bound
  int transferLimitMs = 0;  // 0: the default one-second limit
  kestrow_failure lastFailure = KESTROW_INVALID_ARGUMENT;
  long lastHttpStatus = 0;
  kestrow::NormalisedText normalisedReply;  // reused between calls to spare allocations
};

// The type the public header names; MakeClient hands out these.
struct kestrow_client final : Client {
  using Client::Client;
};
