// The record behind a client handle, and the one request exchange with the admin endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <curlpp/Easy.hpp>

#include "kestrow.h"
#include "json/normalised_text.h"
#include "reply_buffer.h"

class Client {
 public:
  explicit Client(const char* endpointUrl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One call at a time: a call admitted holds the handle until it ends; one made meanwhile (in
  // another thread) is not admitted and must touch nothing of the handle but RefuseBusy.
  class Call {
   public:
    explicit Call(Client& client)
        : client_(client), admitted_(!client.inCall.exchange(true, std::memory_order_acquire)) {}
    ~Call() {
      if (admitted_) client_.inCall.store(false, std::memory_order_release);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool Admitted() const { return admitted_; }

   private:
    Client& client_;
    const bool admitted_;
  };

  // For a call that was not admitted: writes the transfer-failure text (within the bound) and
  // records, for this thread alone, that its call was refused. Returns the bytes written.
  int RefuseBusy(char* response);
  // Starts an admitted call: forgets the last call's diagnostics and kept reply, and takes up
  // the settings made since.
  void BeginCall() noexcept;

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

  void RejectCall();

  // Settings: safe to make from any thread at any time; each call takes up those made before
  // it started.
  void SetResponseBound(int size);
  void SetTransferLimit(int milliseconds);
  void SetReplyLimit(long long bytes);
  void SetCertificateAuthority(const char* path);

  kestrow_failure LastFailure() const;
  const char* LastErrorText() const;
  long LastHttpStatus() const;
  int LastReplySize() const;
  // Copies the reply kept after a call refused as too large; 0 when there is none or it does
  // not fit in `size` bytes.
  int CopyLastReply(char* buffer, int size);

 private:
  struct Settings {
    int responseBound = 0;    // 0: no bound
    int transferLimitMs = 0;  // 0: the default one-second limit
    long long replyLimit = 0;  // 0: the default ceiling
    std::shared_ptr<const std::string> certificateAuthority;  // null: the system's
  };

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
  template <typename Change>
  void ChangeSettings(Change&& change);
  void TakeUpSettings();
  void ApplyTransferLimit();
  void ApplyCertificateAuthority();
  std::size_t ReplyCeiling() const;
  bool RefusedAsBusyInThisThread() const;
  static std::size_t ReceiveReplyBytes(char* data, std::size_t size, std::size_t count, void* client);
  // A connection opened by another process (this one's parent, before a fork) is never used.
  void LeaveInheritedConnections();
  static int RecordSocket(void* client, curl_socket_t socket, curlsocktype purpose);
  static int CloseSocket(void* client, curl_socket_t socket);
  std::string TransferErrorText(CURLcode result);
  std::string ReplyLimitText() const;
  static std::string NotJsonDetail(std::string_view body);
  template <typename Text>
  int DeliverText(char* response, const Text& text, kestrow_failure cause);
  // Gives back the reply's buffers when they have grown past what is worth keeping.
  void ReleaseLargeBuffers();

  const std::string url;
  const std::uint64_t serial;  // tells this client from one made later at the same address
  const HeaderList headers;    // declared before the session, so that it outlives it
  kestrow::ReplyBuffer replyBody;  // the server's reply to the exchange in progress
  std::atomic<bool> inCall{false};

  // Settings as the host made them, and as the call in progress uses them.
  mutable std::mutex settingsMutex;
  Settings requested;            // guarded by settingsMutex
  unsigned requestedVersion = 0;  // guarded by settingsMutex
  Settings active;
  unsigned activeVersion = 0;
  // libcurl's own trusted certificates, put back when the host's file is taken away.
  std::string defaultCaInfo, defaultCaPath;
  bool hasDefaultCaInfo = false, hasDefaultCaPath = false;

  // Diagnostics a host may read; none of them changes what is sent.
  kestrow_failure lastFailure = KESTROW_INVALID_ARGUMENT;
  long lastHttpStatus = 0;
  std::string lastErrorText;             // what went wrong in the last call, for a person
  char transferError[CURL_ERROR_SIZE]{};  // libcurl's own message for a failed transfer
  bool replyLimitPassed = false;         // the transfer was ended at the reply ceiling
  kestrow::NormalisedText normalisedReply;  // reused between calls to spare allocations
  int lastReplySize = 0;
  bool replyKept = false;  // normalisedReply is a reply refused as too large, kept for the host

  // The sockets libcurl holds open for this client, and the process that opened them.
  std::vector<curl_socket_t> openSockets;
  long socketsProcess = 0;
  bool freshConnection = false;  // this call opens a connection of its own

  // Last: destroyed first, while everything its callbacks touch is still there.
  curlpp::Easy session;
};

// The type the public header names; MakeClient hands out these.
struct kestrow_client final : Client {
  using Client::Client;
};
