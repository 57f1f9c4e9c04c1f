// The one request exchange with the admin endpoint, on the client's libcurl session.
//
// The options every exchange shares (URL, header lines, transfer limit, where the reply goes,
// no signal handling) are set on the session once, and the transfer limit again when the host
// changes it; each exchange sets only its body. Nothing else is ever set, so what goes on the
// wire is the same for every call, whatever the calls before it did.
#include <algorithm>
#include <new>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "client.h"
#include "failure_texts.h"
#include "json/json.h"

namespace {

constexpr const char* kContentTypeHeader = "Content-Type: application/json";
// The empty "Expect:" line makes libcurl send no Expect header at all: otherwise a body over
// 1 MiB gets "Expect: 100-continue" and libcurl waits up to a second for an interim answer that
// many servers never send, which uses up the whole transfer limit.
constexpr const char* kNoExpectHeader = "Expect:";

constexpr long kDefaultTransferLimitSeconds = 1;

// Buffers larger than this are given back after the call that grew them.
constexpr std::size_t kRetainedBufferBytes = 1 << 20;
constexpr const char* kAllowedSchemes = "http,https";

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

}  // namespace

Client::HeaderList::HeaderList() {
  for (const char* line : {kContentTypeHeader, kNoExpectHeader}) {
    curl_slist* longer = curl_slist_append(lines, line);
    if (longer == nullptr) {
      curl_slist_free_all(lines);
      throw std::bad_alloc();
    }
    lines = longer;
  }
}

Client::HeaderList::~HeaderList() { curl_slist_free_all(lines); }

void Client::SetSessionOptions() {
  CURL* handle = Handle();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Only http and https, for the request and for any redirect (redirects are not followed):
  // a URL from a settings file or a web panel must not reach local files or other services.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedSchemes);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedSchemes);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.lines);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Client::ReceiveReplyBytes);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  // libcurl otherwise saves and restores the process's SIGPIPE action around each transfer and
  // when the session is freed; from several threads at once those race and can leave the host's
  // handler replaced. Its sockets are written with MSG_NOSIGNAL, so a peer that has gone raises
  // no SIGPIPE either way.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transferError);
#if !defined(_WIN32)
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Client::RecordSocket);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Client::CloseSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
#endif
  char* caInfo = nullptr;
  char* caPath = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CAINFO, &caInfo);
  curl_easy_getinfo(handle, CURLINFO_CAPATH, &caPath);
  hasDefaultCaInfo = caInfo != nullptr;
  hasDefaultCaPath = caPath != nullptr;
  if (hasDefaultCaInfo) defaultCaInfo = caInfo;
  if (hasDefaultCaPath) defaultCaPath = caPath;
  ApplyTransferLimit();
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
    return;
  }
  curl_easy_setopt(handle, CURLOPT_CAINFO, hasDefaultCaInfo ? defaultCaInfo.c_str() : nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, hasDefaultCaPath ? defaultCaPath.c_str() : nullptr);
}

// Appends a piece of the reply. A piece that would take the reply past its ceiling ends the
// transfer there (libcurl's write error), as does memory running out.
std::size_t Client::ReceiveReplyBytes(char* data, std::size_t size, std::size_t count, void* target) {
  Client& client = *static_cast<Client*>(target);
  const std::size_t bytes = size * count;
  if (client.replyBody.Append(data, bytes)) return bytes;
  client.replyLimitPassed = bytes > client.replyBody.ceiling() - client.replyBody.size();
  return 0;
}

#if defined(_WIN32)
void Client::LeaveInheritedConnections() {}
#else
int Client::RecordSocket(void* target, curl_socket_t socket, curlsocktype /*purpose*/) {
  Client& client = *static_cast<Client*>(target);
  try {
    client.openSockets.push_back(socket);
  } catch (...) {
    return CURL_SOCKOPT_ERROR;
  }
  client.socketsProcess = static_cast<long>(getpid());
  return CURL_SOCKOPT_OK;
}

int Client::CloseSocket(void* target, curl_socket_t socket) {
  auto& sockets = static_cast<Client*>(target)->openSockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return close(socket);
}

namespace {

// Makes `socket` refer to a socket of this process's own that was never connected: the
// connection it stood for stays the other process's, untouched (no shutdown, no TLS close
// alert reaches it), and libcurl finds the connection dead when it looks at it.
void ReplaceWithUnconnectedSocket(int socket) {
  int stand = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stand < 0) stand = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (stand < 0) return;  // this call opens its own connection all the same
  dup2(stand, socket);
  close(stand);
}

}  // namespace

// After a fork, both processes hold the handle's kept connections. The first call in the
// other process gives its copies of them up and opens a connection of its own.
void Client::LeaveInheritedConnections() {
  const long process = static_cast<long>(getpid());
  if (socketsProcess == process || openSockets.empty()) {
    socketsProcess = process;
    return;
  }
  for (const curl_socket_t socket : openSockets) ReplaceWithUnconnectedSocket(socket);
  openSockets.clear();
  socketsProcess = process;
  freshConnection = true;
  curl_easy_setopt(Handle(), CURLOPT_FRESH_CONNECT, 1L);
}
#endif

// libcurl's message for the failed transfer, with the system's reason where it had one.
std::string Client::TransferErrorText(CURLcode result) {
  std::string text = transferError[0] != '\0' ? transferError : curl_easy_strerror(result);
  long osError = 0;
  curl_easy_getinfo(Handle(), CURLINFO_OS_ERRNO, &osError);
  if (osError != 0) text += " (" + std::generic_category().message(static_cast<int>(osError)) + ")";
  return text;
}

std::string Client::ReplyLimitText() const {
  return "the reply passed the ceiling of " + std::to_string(replyBody.ceiling()) +
         " bytes for one reply (SetReplyLimit); the transfer was ended there";
}

int Client::Exchange(const std::string& requestText, char* response) {
  struct ReleaseOnReturn {
    Client& client;
    ~ReleaseOnReturn() {
      if (!client.replyKept) client.ReleaseLargeBuffers();
    }
  } release{*this};

  replyBody.Start(ReplyCeiling());
  replyLimitPassed = false;
  transferError[0] = '\0';
  LeaveInheritedConnections();
  CURL* handle = Handle();
  // The text is read in place during the transfer; it outlives it.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestText.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, requestText.c_str());
  const CURLcode result = curl_easy_perform(handle);
  if (freshConnection) {
    freshConnection = false;
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
  }
  if (result != CURLE_OK && replyLimitPassed) {
    return Deliver(response, kestrow::kInvalidReplyText, KESTROW_REPLY_LIMIT, ReplyLimitText());
  }
  if (result != CURLE_OK) {
    return Deliver(response, kestrow::kTransferFailedText, CauseOfTransferFailure(result),
                   TransferErrorText(result));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  lastHttpStatus = status;
  return DeliverReply(replyBody.View(), response);
}

// What a person needs to see of a reply that is not JSON: its size and how it begins, with
// every byte but printable ASCII written as \xNN, so that a server's bytes never reach a
// terminal as they are.
std::string Client::NotJsonDetail(std::string_view body) {
  constexpr std::size_t kShownBytes = 64;
  std::string detail = "the reply was not JSON (" + std::to_string(body.size()) + " bytes)";
  if (body.empty()) return detail;
  detail += ": ";
  for (const char c : body.substr(0, kShownBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      detail += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      detail += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  if (body.size() > kShownBytes) detail += "...";
  return detail;
}

int Client::DeliverReply(std::string_view body, char* response) {
  if (!kestrow::NormaliseJsonText(body, normalisedReply)) {
    return Deliver(response, kestrow::kInvalidReplyText, KESTROW_BAD_REPLY, NotJsonDetail(body));
  }
  return Deliver(response, normalisedReply, KESTROW_OK);
}

void Client::ReleaseLargeBuffers() {
  normalisedReply.Clear();  // it may borrow from the reply's body
  replyBody.ReleaseOver(kRetainedBufferBytes);
  normalisedReply.ReleaseBuffersOver(kRetainedBufferBytes);
}
