// The one request exchange with the admin endpoint, on the client's libcurl session.
//
// The options every exchange shares (URL, schemes, header lines, transfer limit, trusted
// certificates, where the reply goes, no signal handling) are set on the session once, and again
// when the host changes a setting; each exchange sets only its body, whether it may reuse a
// connection (not in the first call after a fork) and how old a kept one may be, and the size of
// the pieces its reply is read in (larger after a long reply), which never shows on the wire.
// Those are set only when they differ from what the session holds (SetForThisCall). Nothing else
// is ever set, so what goes on the wire is the same for every call, whatever the calls before it
// did.
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "client.h"
#include "failure_texts.h"
#include "json/json.h"
#include "reply_stream.h"
#include "requests/operation_table.h"

namespace kestrow {

namespace {

constexpr const char* kContentTypeHeader = "Content-Type: application/json";  // Contract: always sent
// The empty "Expect:" line makes libcurl send no Expect header at all: otherwise a body over
// 1 MiB gets "Expect: 100-continue" and libcurl waits up to a second for an interim answer that
// many servers never send, which uses up the whole transfer limit.
constexpr const char* kNoExpectHeader = "Expect:";
// The request asks for no compression (nothing on the wire changes), yet a reply that comes
// gzip- or deflate-encoded all the same (a server may use any coding when the request names
// none) is decoded: libcurl decodes whatever its accepted-encoding option lists, and this empty
// header line keeps it from sending that list. Asking would cost more to compress and decode than
// it saves on the loopback and LAN links admin endpoints sit on (see the bench's encoded row).
constexpr const char* kNoAcceptEncodingHeader = "Accept-Encoding:";

constexpr long kDefaultTransferLimitSeconds = 1;  // Contract: the one-second default limit
constexpr long kDefaultNameCacheSeconds = 60;  // libcurl's own default
constexpr const char* kCancelledErrorText = "the call was cancelled before it ended";
constexpr const char* kWriteNotResentText =
    "the connection closed after the request went out and before any reply came; the server may or may not "
    "have carried it out (a request that changes the server is never sent twice)";
constexpr const char* kReadNotResentText =
    "the connection closed before any reply came, on a kept connection and again on a fresh one";
constexpr const char* kChangeUnsureText =
    "; the request went out whole and no reply came: the server may or may not have carried it out (a request "
    "that changes the server is never sent twice)";
constexpr const char* kProxyCredentialsText = " answered HTTP 407 and asks for credentials (give them in the proxy's URL)";

// A write goes on a connection the handle kept only when the handle's last transfer ended less
// than this long ago: a server that closes idle connections (often after 1 s or more) may close
// one just as a request goes out on it, and a write cannot be sent again. A read can, so reads
// reuse connections whatever their age. Half of the shortest keep-alive time-out seen in practice.
constexpr std::chrono::milliseconds kWriteReusesConnectionsIdleUpTo{500};
// And never one that sat idle for a whole second or more (libcurl's connection age, whole
// seconds past this): on the engine's multi handles a connection is shared by many clients, so
// this handle's own last transfer does not tell how long the connection it gets has been idle.
constexpr long kWriteConnectionMaxAgeSeconds = 0;
constexpr long kDefaultConnectionMaxAgeSeconds = 118;  // libcurl's own default

// Contract: buffers larger than this are given back after the call that grew them (the header's
// 1 MiB).
constexpr std::size_t kRetainedBufferBytes = 1 << 20;
// libcurl reads a reply in pieces of its receive buffer, 16 KiB by default: a long reply then
// costs a wait, a read and a callback every 16 KiB. A session whose last reply was longer than
// kLongReplyBytes receives the next in pieces of up to kLongReplyPieceBytes, about what a
// socket holds for one read when a long reply streams in (a 10 MiB reply over loopback: about
// 290 reads instead of 980), and goes back to the default after the call. libcurl allocates
// that buffer for the transfer and frees it when the transfer ends, so no handle holds it
// between calls; it stays under the heap's threshold for mapping memory of its own.
constexpr std::size_t kLongReplyBytes = std::size_t{256} << 10;
constexpr long kLongReplyPieceBytes = 64L << 10;
constexpr long kShortReplyPieceBytes = CURL_MAX_WRITE_SIZE;  // libcurl's default
constexpr const char* kAllowedSchemes = "http,https";
// A blocking call's reply is normalised as it arrives once this much of it is in, unless the
// server told a length under kReadAsItArrivesOver: a thread then costs little beside the reading
// it spares.
constexpr std::size_t kReadAsItArrivesFrom = std::size_t{512} << 10;
constexpr std::size_t kReadAsItArrivesOver = std::size_t{2} << 20;

kestrow_failure CauseOfTransferFailure(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return KESTROW_TIMEOUT;
    case CURLE_COULDNT_CONNECT:
      return KESTROW_CONNECT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return KESTROW_RESOLVE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return KESTROW_TLS;
    default:
      return KESTROW_TRANSFER;
  }
}

// The reply's length as its Content-Length tells it, with `decodedBytes` of it in; -1 where the
// server told none. Of an encoded reply (gzip, deflate) the length counts the encoded bytes, not
// the reply's: more has been decoded than has been received, and the length says nothing of the
// reply.
curl_off_t ToldReplyLength(CURL* handle, std::size_t decodedBytes) {
  curl_off_t told = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &told) != CURLE_OK) told = -1;
  curl_off_t received = 0;
  if (curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK &&
      static_cast<std::size_t>(received) < decodedBytes) {
    told = -1;
  }
  return told;
}

// Once the reply is read and accepted, only the stretches its text borrows are read from it again
// (by the copy into the host's buffer, or by CopyLastReply): the rest of its pages go back now,
// so that the copy into a buffer of the host's that is not yet resident does not hold the reply,
// its text and that buffer at once.
void GiveBackReplyOutsideText(ReplyBuffer& reply, const NormalisedText& text) {
  const std::string_view body = reply.View();
  const char* unread = body.data();
  text.ForEachBorrowed([&](const char* from, std::size_t length) {
    reply.GiveBack(unread, from);
    unread = from + length;
  });
  reply.GiveBack(unread, body.data() + body.size());
}

}  // namespace

Client::HeaderList::HeaderList() {
  for (const char* line : {kContentTypeHeader, kNoExpectHeader, kNoAcceptEncodingHeader}) {
    curl_slist* longer = curl_slist_append(lines, line);
    if (longer == nullptr) {
      curl_slist_free_all(lines);
      throw std::bad_alloc();
    }
    lines = longer;
  }
}

Client::HeaderList::~HeaderList() { curl_slist_free_all(lines); }

bool Client::SetSessionOptions() {
  CURL* handle = Handle();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Only http and https, for the request and for any redirect (redirects are not followed):
  // a URL from a settings file or a web panel must not reach local files or other services.
  const bool schemesLimited = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedSchemes) == CURLE_OK &&
                              curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedSchemes) == CURLE_OK;
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.lines);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Client::ReceiveReplyBytes);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  // libcurl otherwise saves and restores the process's SIGPIPE action around each transfer and
  // when the session is freed; from several threads at once those race and can leave the host's
  // handler replaced. Its sockets are written with MSG_NOSIGNAL, so a peer that has gone raises
  // no SIGPIPE either way.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, diagnostics.transferError);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");  // decode what the server encoded (above)
  // One connection kept: a fresh one (see NeedsFreshConnection) replaces the one kept before,
  // which would otherwise stay and, once the server has closed it, cost a resend when picked.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Client::BeforeEachAttempt);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
  // A session made or reset holds libcurl's defaults: what the calls set is set again.
  longReplyPieces = false;
  callOptions = CallOptions{};
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this);
#if defined(_WIN32)
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Client::CountConnection);
#else
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Client::RecordSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Client::CloseSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
#endif
  ApplyTransferLimit();
  return schemesLimited;
}

// libcurl refuses the setting while it holds a receive buffer (never between transfers): the
// session then keeps the size it has.
void Client::ReceiveInLongPieces(bool longPieces) {
  if (longPieces == longReplyPieces) return;
  const long bytes = longPieces ? kLongReplyPieceBytes : kShortReplyPieceBytes;
  if (curl_easy_setopt(Handle(), CURLOPT_BUFFERSIZE, bytes) == CURLE_OK) longReplyPieces = longPieces;
}

// libcurl keeps a session's options from one transfer to the next: nothing but curl_easy_reset
// (ResetSession) or a new session (ReplaceInterruptedSession) changes them, and after either
// SetSessionOptions forgets what was set. So an option that holds the value a call needs already
// is left as it is, and the session is exactly as if it had been set again.
template <typename Value>
void Client::SetForThisCall(CURLoption option, Value& lastSet, Value value) {
  if (lastSet == value) return;
  curl_easy_setopt(Handle(), option, value);
  lastSet = value;
}

void Client::ApplyTransferLimit() {
  if (active.transferLimitMs > 0) {
    curl_easy_setopt(Handle(), CURLOPT_TIMEOUT_MS, static_cast<long>(active.transferLimitMs));
  } else {
    curl_easy_setopt(Handle(), CURLOPT_TIMEOUT, kDefaultTransferLimitSeconds);
  }
}

// The host's file alone, or libcurl's own defaults back. Checking is never turned off; a file
// that cannot be used fails the next https transfer.
void Client::ApplyCertificateAuthority() {
  CURL* handle = Handle();
  if (active.certificateAuthority != nullptr) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, active.certificateAuthority->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    certificateAuthoritySet = true;
    return;
  }
  if (!certificateAuthoritySet) return;
  // The defaults are libcurl's to choose (they differ between its TLS engines), so they come
  // back with all of libcurl's defaults.
  ResetSession();
}

// curl_easy_reset puts every option back to libcurl's default and keeps the connections (they
// belong to the multi handle the transfer runs on); it also sets libcurl 7.88's resend counter
// back to 0, which that version otherwise keeps for the handle's whole life, so that every
// sixth resend on a long-lived handle would fail ("Connection died, tried 5 times before giving
// up").
void Client::ResetSession() {
  curl_easy_reset(Handle());
  static_cast<void>(SetSessionOptions());  // as when the client was made, which checked it
  certificateAuthoritySet = false;
  if (active.certificateAuthority != nullptr) ApplyCertificateAuthority();
}

// The request goes out once on the connection the call got. libcurl sends it again when a kept
// connection closes before any reply byte: a read may go out once more, on a fresh connection;
// a write never, for the server may have carried it out already. libcurl's own resend may pick
// another kept connection (the engine's multi handles keep many): a read is then stopped there
// and sent again by the exchange itself on a connection of its own (ResendOnFreshConnection).
//
// A connection this process inherited and gave up (LeaveInheritedConnections) reaches no server:
// libcurl finds that only when it tries to send on it, and an attempt there does not count.
int Client::BeforeEachAttempt(void* target, char* /*primaryIp*/, char* /*localIp*/, int /*primaryPort*/,
                              int localPort) {
  Client& client = *static_cast<Client*>(target);
  ++client.attempts.attemptsByLibcurl;
  auto& givenUp = client.connections.givenUpLocalPorts;
  const auto standIn = std::find(givenUp.begin(), givenUp.end(), localPort);
  if (standIn != givenUp.end()) {
    givenUp.erase(standIn);  // libcurl drops it once the send fails
    return CURL_PREREQFUNC_OK;
  }
  const bool onNewConnection = client.connections.connectionsOpened != client.connections.connectionsOpenedBefore;
  client.connections.connectionsOpenedBefore = client.connections.connectionsOpened;
  ++client.attempts.sendAttempts;
  if (client.attempts.sendAttempts == 1) return CURL_PREREQFUNC_OK;
  if (!client.attempts.requestChangesServer && client.attempts.sendAttempts == 2) {
    if (onNewConnection) return CURL_PREREQFUNC_OK;
    client.attempts.resendFresh = !client.attempts.resentFresh;
  }
  client.attempts.resendRefused = !client.attempts.resendFresh;
  return CURL_PREREQFUNC_ABORT;
}

int Client::CountConnection(void* target, curl_socket_t /*socket*/, curlsocktype /*purpose*/) {
  ++static_cast<Client*>(target)->connections.connectionsOpened;
  return CURL_SOCKOPT_OK;
}

bool Client::ResendOnFreshConnection(CURLcode result) {
  if (result == CURLE_OK || !attempts.resendFresh) return false;
  attempts.resendFresh = false;
  attempts.resentFresh = true;
  attempts.sendAttempts = 1;  // the stopped attempt sent nothing
  replyBody.Start(ReplyCeiling());
  StopReadingReply();
  diagnostics.transferError[0] = '\0';
  SetForThisCall(CURLOPT_FRESH_CONNECT, callOptions.freshConnect, 1L);
  return true;
}

bool Client::NeedsFreshConnection() const {
  if (connections.freshConnection || connections.neverReuse) return true;
  return attempts.requestChangesServer && std::chrono::steady_clock::now() - connections.lastTransferEnd > kWriteReusesConnectionsIdleUpTo;
}

// Appends a piece of the reply. A piece that would take the reply past its ceiling ends the
// transfer there (libcurl's write error), as does memory running out.
std::size_t Client::ReceiveReplyBytes(char* data, std::size_t size, std::size_t count, void* target) {
  Client& client = *static_cast<Client*>(target);
  const std::size_t bytes = size * count;
  // The reading as it arrives needs the bytes to stay where they are, and room for its text
  // within the ceiling beside them.
  const std::size_t replyBytes = client.replyBody.size() + bytes;
  if (client.replyReading == ReplyReading::kAsItArrives &&
      (replyBytes > client.replyBody.InPlaceUpTo() || !client.replyStream->RoomFor(replyBytes))) {
    client.StopReadingReply();
  }
  // The reply buffer sizes its room by the told length once the reply outgrows the heap's.
  if (replyBytes >= kReadAsItArrivesFrom && client.replyBody.InPlaceUpTo() == 0) {
    const curl_off_t told = ToldReplyLength(client.Handle(), replyBytes);
    client.replyBody.ExpectBytes(told > 0 ? static_cast<std::size_t>(told) : 0);
  }
  if (!client.replyBody.Append(data, bytes)) {
    client.replyLimitPassed = bytes > client.replyBody.ceiling() - client.replyBody.size();
    return 0;
  }
  client.ReadReplyAsItArrives(bytes);
  return bytes;
}

void Client::ReadReplyAsItArrives(std::size_t pieceBytes) {
  if (replyReading == ReplyReading::kWhole) return;
  if (replyReading == ReplyReading::kMayStream && replyBody.size() < kReadAsItArrivesFrom) return;  // most replies
  const std::string_view body = replyBody.View();
  const char* const end = body.data() + body.size();
  if (replyReading == ReplyReading::kAsItArrives) {
    replyStream->Arrived(end - pieceBytes, end);
    return;
  }
  if (body.size() > replyBody.InPlaceUpTo()) return;
  replyReading = ReplyReading::kWhole;  // one try for each reply
  const curl_off_t expected = ToldReplyLength(Handle(), body.size());
  const std::size_t expectedBytes = expected > 0 ? static_cast<std::size_t>(expected) : 0;
  if (expected >= 0 && expectedBytes < kReadAsItArrivesOver) return;
  // A length past the ceiling is a reply that will be refused: nothing to read, nor to size from it.
  if (expectedBytes > replyBody.ceiling()) return;
  try {
    if (replyStream == nullptr) replyStream = std::make_unique<ReplyStream>();
  } catch (const std::bad_alloc&) {
    return;
  }
  if (replyStream->Start(body.data(), body.size(), expectedBytes, replyBody.ceiling(), normalisedReply)) {
    replyReading = ReplyReading::kAsItArrives;
  }
}

void Client::StopReadingReply() {
  if (replyReading == ReplyReading::kAsItArrives) replyStream->Stop();
  replyReading = ReplyReading::kWhole;
}

#if defined(_WIN32)
void Client::LeaveInheritedConnections() {}
#else
int Client::RecordSocket(void* target, curl_socket_t socket, curlsocktype /*purpose*/) {
  Client& client = *static_cast<Client*>(target);
  try {
    client.connections.openSockets.push_back(socket);
  } catch (...) {
    return CURL_SOCKOPT_ERROR;
  }
  ++client.connections.connectionsOpened;
  client.connections.socketsProcess = static_cast<long>(getpid());
  return CURL_SOCKOPT_OK;
}

int Client::CloseSocket(void* target, curl_socket_t socket) {
  auto& sockets = static_cast<Client*>(target)->connections.openSockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return close(socket);
}

namespace {

// The local port of a connected socket, as libcurl reports it for the connection; 0 when none.
int LocalPortOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Makes `socket` refer to a socket of this process's own that was never connected: the
// connection it stood for stays the other process's, untouched (no shutdown, no TLS close
// alert reaches it), and libcurl finds the connection dead when it looks at it.
// False when no such socket could be had (no descriptor left).
bool ReplaceWithUnconnectedSocket(int socket) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return true;  // not a socket now
  int stand = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stand < 0) stand = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (stand < 0) return false;
  const bool replaced = dup2(stand, socket) == socket;
  close(stand);
  return replaced;
}

}  // namespace

// After a fork, both processes hold the handle's kept connections. The first call in the
// other process gives its copies of them up and opens a connection of its own.
void Client::LeaveInheritedConnections() {
  const long process = static_cast<long>(getpid());
  if (connections.socketsProcess == process || connections.openSockets.empty()) {
    connections.socketsProcess = process;
    return;
  }
  connections.givenUpLocalPorts.clear();
  for (const curl_socket_t socket : connections.openSockets) {
    const int localPort = LocalPortOf(socket);
    // One that could not be replaced stays in libcurl's keeping: no call in this process may
    // reuse a connection from then on.
    if (!ReplaceWithUnconnectedSocket(socket)) {
      connections.neverReuse = true;
    } else if (localPort != 0) {
      connections.givenUpLocalPorts.push_back(localPort);
    }
  }
  connections.openSockets.clear();
  connections.socketsProcess = process;
  connections.freshConnection = true;
}
#endif

// libcurl's message for the failed transfer, with the system's reason where it had one.
std::string Client::TransferErrorText(CURLcode result) {
  std::string text = diagnostics.transferError[0] != '\0' ? diagnostics.transferError : curl_easy_strerror(result);
  long osError = 0;
  curl_easy_getinfo(Handle(), CURLINFO_OS_ERRNO, &osError);
  if (osError != 0) text += " (" + std::generic_category().message(static_cast<int>(osError)) + ")";
  return text;
}

std::string Client::ReplyLimitText() const {
  return "the reply passed the ceiling of " + std::to_string(replyBody.ceiling()) +
         " bytes for one reply (SetReplyLimit); the transfer was ended there";
}

int Client::Send(Request request, char* response) {
  if (request.refused()) return Refuse(request, response);
  return Exchange(std::move(request.text), response, request.changesServer);
}

int Client::SendOperation(const OperationEntry& entry, const OperationArguments& arguments, char* response) {
  return Send(BuildRequest(entry, arguments, std::move(requestRoom)), response);
}

// The room stays within what a handle may keep between calls.
void Client::KeepRequestRoom(std::string&& text) {
  if (text.capacity() <= kRetainedBufferBytes) requestRoom = std::move(text);
}

int Client::Refuse(const Request& request, char* response) {
  if (request.refusal == KESTROW_INVALID_ARGUMENT) {
    RefuseMissingArgument();
    return 0;
  }
  return Deliver(response, request.refusalText, request.refusal);
}

int Client::Exchange(std::string requestText, char* response, bool changesServer) {
  PrepareExchange(requestText, changesServer);
  replyReading = ReplyReading::kMayStream;
  CURLcode result = curl_easy_perform(Handle());
  if (ResendOnFreshConnection(result)) {
    replyReading = ReplyReading::kMayStream;
    result = curl_easy_perform(Handle());
  }
  const int written = FinishExchange(result, response);
  KeepRequestRoom(std::move(requestText));
  return written;
}

void Client::PrepareExchange(const std::string& requestText, bool changesServer) {
  attempts.requestChangesServer = changesServer;
  replyBody.Start(ReplyCeiling());
  replyLimitPassed = false;
  diagnostics.transferError[0] = '\0';
  LeaveInheritedConnections();
  attempts.sendAttempts = 0;
  attempts.attemptsByLibcurl = 0;
  attempts.resendRefused = attempts.resendFresh = attempts.resentFresh = false;
  connections.connectionsOpenedBefore = connections.connectionsOpened;
  attempts.postedRequest = requestText;
  SetForThisCall(CURLOPT_FRESH_CONNECT, callOptions.freshConnect, NeedsFreshConnection() ? 1L : 0L);
  SetForThisCall(CURLOPT_MAXAGE_CONN, callOptions.connectionMaxAge,
                 attempts.requestChangesServer ? kWriteConnectionMaxAgeSeconds : kDefaultConnectionMaxAgeSeconds);
  connections.freshConnection = false;
  ReceiveInLongPieces(lastReplyLong);
  // The text is read in place during the transfer; it outlives it. libcurl reads the body from
  // where it points when the transfer sends it: the same place and size as the last call's is
  // this call's text, whatever the last call's was.
  SetForThisCall(CURLOPT_POSTFIELDSIZE_LARGE, callOptions.bodySize, static_cast<curl_off_t>(requestText.size()));
  SetForThisCall(CURLOPT_POSTFIELDS, callOptions.body, requestText.c_str());
}

// When the call ends, however it ends, the reading of its reply as it arrived ends, and the
// buffers a large reply grew are given back, unless the reply is kept for CopyLastReply. A call
// in which libcurl tried to send the request more than once leaves its resend counter reset.
struct Client::ReleaseOnReturn {
  Client& client;
  ~ReleaseOnReturn() {
    client.attempts.postedRequest = {};
    client.connections.lastTransferEnd = std::chrono::steady_clock::now();
    if (client.attempts.attemptsByLibcurl > 1) client.ResetSession();
    client.StopReadingReply();
    client.lastReplyLong = client.replyBody.size() > kLongReplyBytes;
    client.ReceiveInLongPieces(false);
    if (!client.replyKept) client.ReleaseLargeBuffers();
  }
};

int Client::FinishExchange(CURLcode result, char* response) {
  const ReleaseOnReturn release{*this};
  // A connection that failed a transfer is never used again: the next call opens its own.
  if (result != CURLE_OK) connections.freshConnection = true;
  if (result != CURLE_OK && replyLimitPassed) {
    return Deliver(response, kInvalidReplyText, KESTROW_REPLY_LIMIT, ReplyLimitText());
  }
  if (result != CURLE_OK && attempts.resendRefused) {
    return Deliver(response, kTransferFailedText, KESTROW_TRANSFER,
                   attempts.requestChangesServer ? kWriteNotResentText : kReadNotResentText);
  }
  if (result != CURLE_OK) {
    return Deliver(response, kTransferFailedText, CauseOfTransferFailure(result), FailedTransferText(result));
  }
  long status = 0;
  curl_easy_getinfo(Handle(), CURLINFO_RESPONSE_CODE, &status);
  diagnostics.lastHttpStatus = status;
  return WriteReply(replyBody.View(), response);
}

int Client::FinishCancelled(char* response) {
  const ReleaseOnReturn release{*this};
  connections.freshConnection = true;
  return Deliver(response, kTransferFailedText, KESTROW_CANCELLED, kCancelledErrorText);
}

SecretMask Client::CallSecrets() const {
  SecretMask secrets;
  secrets.AddPasswordsOf(attempts.postedRequest);
  secrets.AddCredentialsOf(url);
  secrets.AddCredentialsOf(ProxyFromEnvironment(url).url);
  return secrets;
}

// "the proxy HOST:PORT (from VARIABLE)" for the proxy the environment names for the URL, or "".
std::string Client::ProxyName() const {
  const EnvironmentProxy proxy = ProxyFromEnvironment(url);
  return proxy.variable.empty() ? std::string() : "the proxy " + proxy.Shown() + " (from " + proxy.variable + ")";
}

// What a failed transfer tells a person: libcurl's message, after the proxy it went through (the
// fault, or the fix, is often there, not at the server), with what the proxy answered when it
// asked for credentials, and, for a change whose request went out whole without a reply, that
// the server may or may not have carried it out.
std::string Client::FailedTransferText(CURLcode result) {
  const std::string proxy = ProxyName();
  std::string text = TransferErrorText(result);
  if (!proxy.empty()) {
    text = "via " + proxy + ": " + text;
    long proxyStatus = 0;
    curl_easy_getinfo(Handle(), CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus == 0) curl_easy_getinfo(Handle(), CURLINFO_RESPONSE_CODE, &proxyStatus);
    if (proxyStatus == 407) text += "; " + proxy + kProxyCredentialsText;
  }
  if (attempts.requestChangesServer && RequestWentOutWithoutReply()) text += kChangeUnsureText;
  return text;
}

bool Client::RequestWentOutWithoutReply() {
  curl_off_t sent = 0;
  long headerBytes = 0;
  if (curl_easy_getinfo(Handle(), CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK ||
      curl_easy_getinfo(Handle(), CURLINFO_HEADER_SIZE, &headerBytes) != CURLE_OK) {
    return false;
  }
  return sent >= static_cast<curl_off_t>(attempts.postedRequest.size()) && headerBytes == 0 && !attempts.postedRequest.empty();
}

// What a person needs to know of a reply that was not the endpoint's: a redirect (never followed)
// names where it points, so that the URL can be mended; a proxy asking for credentials says so.
std::string Client::RedirectNote() const {
  if (diagnostics.lastHttpStatus == 407) {
    const std::string proxy = ProxyName();
    return "; " + (proxy.empty() ? std::string("a proxy") : proxy) + kProxyCredentialsText;
  }
  if (diagnostics.lastHttpStatus < 300 || diagnostics.lastHttpStatus > 399) return {};
  const std::string status = "; the server answered HTTP " + std::to_string(diagnostics.lastHttpStatus);
  char* location = nullptr;
  if (curl_easy_getinfo(session->getHandle(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
    return status + " (a redirect) without a Location";
  }
  return status + " and pointed to " + location + " (redirects are not followed: if that is the endpoint, use that URL)";
}

// On a multi handle of the engine, connections and resolved names belong to that multi handle
// and outlive the transfer, and the client may be freed while they remain. So the session
// neither records nor closes the sockets itself there (its callbacks would reach a freed
// client; the connections are the engine's, which a forked child never uses), and the name
// cache keeps no entry: with thousands of servers each at its own address, libcurl 7.88 walks
// the whole cache to prune it on every resolve, which grows quadratically with them.
void Client::UseSharedTransfer(bool shared) {
  CURL* handle = Handle();
#if !defined(_WIN32)
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, shared ? &Client::CountConnection : &Client::RecordSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, shared ? nullptr : &Client::CloseSocket);
#endif
  curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, shared ? 0L : kDefaultNameCacheSeconds);
}

// What a person needs to see of a reply that is not JSON: its size and how it begins, with
// every byte but printable ASCII written as \xNN, so that a server's bytes never reach a
// terminal as they are.
// A secret the server quotes never shows: it is masked in the bytes read for the excerpt, with
// room for its longest spelling past the excerpt's end, before the excerpt is cut.
std::string Client::NotJsonDetail(std::string_view body, const SecretMask& secrets) {
  constexpr std::size_t kShownBytes = 64;
  std::string detail = "the reply was not JSON (" + std::to_string(body.size()) + " bytes)";
  if (body.empty()) return detail;
  detail += ": ";
  const std::size_t window = kShownBytes + secrets.LongestSpelling();
  const auto masked = secrets.ApplyUpTo(body.substr(0, window), kShownBytes);
  for (const char c : masked.text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      detail += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      detail += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  if (masked.consumed < body.size()) detail += "...";
  return detail;
}

int Client::WriteReply(std::string_view body, char* response) {
  const bool asItArrived = replyReading == ReplyReading::kAsItArrives;
  replyReading = ReplyReading::kWhole;
  if (!(asItArrived ? replyStream->Finish(body) : NormaliseJsonText(body, normalisedReply))) {
    return Deliver(response, kInvalidReplyText, KESTROW_BAD_REPLY,
                   NotJsonDetail(body, CallSecrets()) + RedirectNote());
  }
  GiveBackReplyOutsideText(replyBody, normalisedReply);
  return Deliver(response, normalisedReply, KESTROW_OK);
}

void Client::ReleaseLargeBuffers() {
  normalisedReply.Clear();  // it may borrow from the reply's body
  replyBody.ReleaseOver(kRetainedBufferBytes);
  normalisedReply.ReleaseBuffersOver(kRetainedBufferBytes);
}

}  // namespace kestrow
