// The one request exchange with the admin endpoint, on the client's libcurl session.
//
// The options every exchange shares (URL, header lines, transfer limit, where the reply goes,
// no signal handling) are set on the session once, and the transfer limit again when the host
// changes it; each exchange sets only its body. Nothing else is ever set, so what goes on the
// wire is the same for every call, whatever the calls before it did.
#include <algorithm>
#include <new>
#include <system_error>

#include "client.h"
#include "failure_texts.h"
#include "json/huge_pages.h"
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
// A reply's announced length is believed this far when making room for it.
constexpr curl_off_t kLargestReservation = curl_off_t{1} << 30;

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
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.lines);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Client::ReceiveReplyBytes);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  // libcurl otherwise saves and restores the process's SIGPIPE action around each transfer and
  // when the session is freed; from several threads at once those race and can leave the host's
  // handler replaced. Its sockets are written with MSG_NOSIGNAL, so a peer that has gone raises
  // no SIGPIPE either way.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transferError);
  ApplyTransferLimit();
}

void Client::SetTransferLimit(int milliseconds) {
  transferLimitMs = milliseconds > 0 ? milliseconds : 0;
  ApplyTransferLimit();
}

void Client::ApplyTransferLimit() {
  if (transferLimitMs > 0) {
    curl_easy_setopt(Handle(), CURLOPT_TIMEOUT_MS, static_cast<long>(transferLimitMs));
  } else {
    curl_easy_setopt(Handle(), CURLOPT_TIMEOUT, kDefaultTransferLimitSeconds);
  }
}

// Appends a piece of the reply. Memory running out fails the transfer (libcurl's write error).
std::size_t Client::ReceiveReplyBytes(char* data, std::size_t size, std::size_t count, void* target) {
  Client& client = *static_cast<Client*>(target);
  const std::size_t bytes = size * count;
  try {
    if (client.replyBody.empty()) client.ReserveForAnnouncedLength();
    client.replyBody.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

// Room for the whole reply at once when its length is announced, rather than a string of
// regrowths that copy what came so far.
void Client::ReserveForAnnouncedLength() {
  curl_off_t announced = -1;
  curl_easy_getinfo(Handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced <= 0) return;
  replyBody.reserve(static_cast<std::size_t>(std::min(announced, kLargestReservation)));
  kestrow::PreferHugePages(replyBody.data(), replyBody.capacity());
}

// libcurl's message for the failed transfer, with the system's reason where it had one.
std::string Client::TransferErrorText(CURLcode result) {
  std::string text = transferError[0] != '\0' ? transferError : curl_easy_strerror(result);
  long osError = 0;
  curl_easy_getinfo(Handle(), CURLINFO_OS_ERRNO, &osError);
  if (osError != 0) text += " (" + std::generic_category().message(static_cast<int>(osError)) + ")";
  return text;
}

int Client::Exchange(const std::string& requestText, char* response) {
  struct ReleaseOnReturn {
    Client& client;
    ~ReleaseOnReturn() { client.ReleaseLargeBuffers(); }
  } release{*this};

  replyBody.clear();
  transferError[0] = '\0';
  CURL* handle = Handle();
  // The text is read in place during the transfer; it outlives it.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestText.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, requestText.c_str());
  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) {
    return Deliver(response, kestrow::kTransferFailedText, CauseOfTransferFailure(result),
                   TransferErrorText(result));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  lastHttpStatus = status;
  return DeliverReply(replyBody, response);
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
  if (replyBody.capacity() > kRetainedBufferBytes) std::string().swap(replyBody);
  normalisedReply.ReleaseBuffersOver(kRetainedBufferBytes);
}
