// The record behind a client handle, and the one request exchange with the admin endpoint.
#pragma once

#include <atomic>
#include <chrono>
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
#include "requests/request.h"
#include "reply_buffer.h"
#include "secret_mask.h"

namespace kestrow {

class ReplyStream;
struct OperationEntry;
struct OperationArguments;

class Client {
 public:
  explicit Client(const char* endpointUrl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One call at a time: a call admitted holds the handle until it ends; one made meanwhile (in
  // another thread) is not admitted and must touch nothing of the handle but RefuseBusy. A call
  // handed to the engine keeps the handle past the frame (Keep) until the engine ends it
  // (LeaveCall).
  class Call {
   public:
    explicit Call(Client& client) : client_(client), admitted_(client.TryEnterCall()) {}
    ~Call() {
      if (admitted_ && !kept_) client_.LeaveCall();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool Admitted() const { return admitted_; }
    void Keep() { kept_ = true; }

   private:
    Client& client_;
    const bool admitted_;
    bool kept_ = false;
  };

  // The busy guard. It holds the number of the process that made the call (changed in a child
  // after fork), so that a call that was in flight in a thread of the parent when the process
  // forked, a thread the child does not have, never leaves the child's handle busy for good.
  bool TryEnterCall() noexcept;
  void LeaveCall() noexcept;

  // For a call that was not admitted: writes the transfer-failure text (within the bound) and
  // records, for this thread alone, that its call was refused. Returns the bytes written.
  int RefuseBusy(char* response);
  // Starts an admitted call: forgets the last call's diagnostics and kept reply, and takes up
  // the settings made since.
  void BeginCall() noexcept;

  // Posts the request, or writes the refusal it carries; returns the number of bytes written
  // from response[0].
  int Send(Request request, char* response);
  // Builds the entry's request for these arguments in the room the last one left, and sends it
  // as Send does.
  int SendOperation(const OperationEntry& entry, const OperationArguments& arguments, char* response);
  // Writes what a refused request ends with: its text, or nothing at all for a missing argument
  // (KESTROW_INVALID_ARGUMENT). Returns the number of bytes written.
  int Refuse(const Request& request, char* response);

  // Posts the request text to the endpoint and writes the normalised reply (or a failure text)
  // from response[0]. Returns the number of bytes written. A text that changes the server is
  // sent at most once; a read may go once more on a fresh connection (see exchange.cpp).
  int Exchange(std::string requestText, char* response, bool changesServer = true);

  // The exchange in two halves, shared by the blocking call and the engine: makes the session
  // ready to post `requestText` (which must outlive the transfer), and, once the transfer has
  // ended with `result`, delivers what the blocking export gives.
  void PrepareExchange(const std::string& requestText, bool changesServer);
  // After a transfer that ended with `result`: true when a read was stopped before libcurl sent
  // it again on another kept connection, and the session is ready to send it once more on a
  // fresh one (perform the transfer again, then finish as usual).
  bool ResendOnFreshConnection(CURLcode result);
  int FinishExchange(CURLcode result, char* response);
  // Ends a call whose transfer was stopped before it ended (KESTROW_CANCELLED).
  int FinishCancelled(char* response);
  // The session's libcurl handle, for the engine's multi handles.
  CURL* TransferHandle() { return Handle(); }
  // The room the last request's text left, lent to the engine's call: its request is built in
  // it, posted in place, and the room given back when the call ends, before the handle is left
  // (as Exchange keeps its own text's room).
  std::string LendRequestRoom() noexcept { return std::move(requestRoom); }
  void GiveBackRequestRoom(std::string&& text) { KeepRequestRoom(std::move(text)); }
  // Readies the session for a transfer on a multi handle shared with other clients, or back for
  // its own (see exchange.cpp).
  void UseSharedTransfer(bool shared);
  // The cause of the last call, as the engine reports it with the call's completion.
  kestrow_failure CallFailure() const { return diagnostics.lastFailure; }
  long CallHttpStatus() const { return diagnostics.lastHttpStatus; }

  // What Exchange does with a reply body once the transfer is done: writes it normalised (or
  // the invalid-reply text). Returns the bytes written.
  int WriteReply(std::string_view body, char* response);

  // The builder methods, one per request type: each sends the request the operation table builds.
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
  int Deliver(char* response, const NormalisedText& text, kestrow_failure cause);

  void RefuseMissingArgument();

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

  // The header lines every request carries, for the client's whole life.
  struct HeaderList {
    HeaderList();
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    curl_slist* lines = nullptr;
  };

  CURL* Handle() { return session->getHandle(); }
  // After fork, in the child, for a handle whose call was in flight in a thread of the parent:
  // the session is mid-transfer for good, so it is left as it is and a new one is made.
  void ReplaceInterruptedSession() noexcept;
  // Sets, once, the options every exchange shares; only the body changes from call to call.
  // False when libcurl cannot be limited to http and https.
  [[nodiscard]] bool SetSessionOptions();
  template <typename Change>
  void ChangeSettings(Change&& change);
  void TakeUpSettings();
  void ApplyTransferLimit();
  // Sets libcurl's receive buffer for a long reply, or back to its default (see exchange.cpp).
  void ReceiveInLongPieces(bool longPieces);
  void ApplyCertificateAuthority();
  // Sets a per-call option on the session, unless it holds that value already (see exchange.cpp).
  template <typename Value>
  void SetForThisCall(CURLoption option, Value& lastSet, Value value);
  // Keeps a posted text's room for the next request, unless it has grown past what is worth keeping.
  void KeepRequestRoom(std::string&& text);
  std::size_t ReplyCeiling() const;
  bool RefusedAsBusyInThisThread() const;
  static std::size_t ReceiveReplyBytes(char* data, std::size_t size, std::size_t count, void* client);
  // A long reply of a blocking call is normalised as it arrives (ReplyStream): after each piece.
  void ReadReplyAsItArrives(std::size_t pieceBytes);
  // Ends that reading for a reply that is abandoned, or whose bytes are about to move.
  void StopReadingReply();
  // A connection opened by another process (this one's parent, before a fork) is never used.
  void LeaveInheritedConnections();
  static int RecordSocket(void* client, curl_socket_t socket, curlsocktype purpose);
  static int CloseSocket(void* client, curl_socket_t socket);
  // Counts the connections opened, where RecordSocket does not (on the engine's multi handles).
  static int CountConnection(void* client, curl_socket_t socket, curlsocktype purpose);
  // Called by libcurl before each attempt to send the request: refuses a second one for a
  // write and a third for a read.
  static int BeforeEachAttempt(void* client, char* primaryIp, char* localIp, int primaryPort, int localPort);
  // Whether this call may go on a connection the handle keeps, or opens one of its own.
  bool NeedsFreshConnection() const;
  // Back to a session as MakeClient made it, with the host's settings; connections are kept.
  void ResetSession();
  // What the call posted that a person must never see: its passwords, the URL's credentials and
  // the proxy's, as a mask for the texts LastErrorText gives.
  SecretMask CallSecrets() const;
  std::string ProxyName() const;
  std::string FailedTransferText(CURLcode result);
  bool RequestWentOutWithoutReply();
  std::string RedirectNote() const;
  std::string TransferErrorText(CURLcode result);
  std::string ReplyLimitText() const;
  static std::string NotJsonDetail(std::string_view body, const SecretMask& secrets);
  template <typename Text>
  int WriteWithinBound(char* response, const Text& text, kestrow_failure cause);
  struct ReleaseOnReturn;
  // Gives back the reply's buffers when they have grown past what is worth keeping.
  void ReleaseLargeBuffers();

  const std::string url;
  const std::uint64_t serial;  // tells this client from one made later at the same address
  const HeaderList headers;    // declared before the session, so that it outlives it
  ReplyBuffer replyBody;  // the server's reply to the exchange in progress
  std::atomic<unsigned> inCall{0};  // 0, or the fork generation of the process in the call
  bool interruptedByFork = false;   // this call took the handle over from a parent's call

  // Settings as the host made them, and as the call in progress uses them.
  mutable std::mutex settingsMutex;
  Settings requested;  // guarded by settingsMutex
  // Changed under settingsMutex after `requested`; a call that finds it unchanged takes no lock.
  std::atomic<unsigned> requestedVersion{0};
  Settings active;
  unsigned activeVersion = 0;
  bool certificateAuthoritySet = false;  // the session trusts the host's file, not the defaults

  // The last call's diagnostics, which a host may read; none of them changes what is sent.
  struct Diagnostics {
    kestrow_failure lastFailure = KESTROW_INVALID_ARGUMENT;
    long lastHttpStatus = 0;
    std::string lastErrorText;             // what went wrong in the last call, for a person
    char transferError[CURL_ERROR_SIZE]{};  // libcurl's own message for a failed transfer
    int lastReplySize = 0;
  } diagnostics;

  // The reply being read, and what is kept of it between calls.
  bool replyLimitPassed = false;         // the transfer was ended at the reply ceiling
  bool lastReplyLong = false;            // the last call's reply was longer than a few hundred KiB
  bool longReplyPieces = false;          // libcurl's receive buffer is set for a long reply
  // The options each exchange sets for itself, as last set on the session; -1 or null: not set
  // since the session was made or reset.
  struct CallOptions {
    long freshConnect = -1;
    long connectionMaxAge = -1;
    curl_off_t bodySize = -1;
    const char* body = nullptr;
  } callOptions;
  std::string requestRoom;  // the last request's text, its room kept for the next one
  NormalisedText normalisedReply;  // reused between calls to spare allocations
  enum class ReplyReading {
    kWhole,         // the reply is normalised once the transfer is done
    kMayStream,     // a blocking call's: read as it arrives once it is long enough
    kAsItArrives,   // replyStream reads it as it arrives
  } replyReading = ReplyReading::kWhole;
  // Made for the first long reply; left behind, never freed, in a child forked mid-call.
  std::unique_ptr<ReplyStream> replyStream;
  bool replyKept = false;  // normalisedReply is a reply refused as too large, kept for the host

  // The request in progress: what it posts, and the attempts libcurl made to send it.
  struct Attempts {
    bool requestChangesServer = false;
    std::string_view postedRequest;
    int sendAttempts = 0;       // attempts that reached a server
    int attemptsByLibcurl = 0;  // every attempt, those on a given-up connection included
    bool resendRefused = false;  // libcurl would have sent the request again: it was not let
    bool resendFresh = false;    // a read stopped before a resend on a kept connection
    bool resentFresh = false;    // and sent again on a fresh one
  } attempts;

  // The connections libcurl holds for this client.
  struct Connections {
    // The sockets libcurl holds open for this client, and the process that opened them.
    std::vector<curl_socket_t> openSockets;
    // The local ports of the connections given up after a fork, until libcurl tries each once.
    std::vector<int> givenUpLocalPorts;
    long socketsProcess = 0;
    bool freshConnection = false;  // this call opens a connection of its own
    bool neverReuse = false;       // an inherited connection could not be given up
    unsigned connectionsOpened = 0;        // by this handle, ever
    unsigned connectionsOpenedBefore = 0;  // as counted at the last attempt
    // When the handle's last transfer ended; a write after a longer pause opens a fresh connection.
    std::chrono::steady_clock::time_point lastTransferEnd{};
  } connections;

  // Last: destroyed first, while everything its callbacks touch is still there.
  std::unique_ptr<curlpp::Easy> session = std::make_unique<curlpp::Easy>();
};

}  // namespace kestrow

// The type the public header names; MakeClient hands out these.
struct kestrow_client final : kestrow::Client {
  using kestrow::Client::Client;
};
