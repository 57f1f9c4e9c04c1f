#include <list>

#include <curl/curl.h>
#include <curlpp/Exception.hpp>
#include <curlpp/Infos.hpp>
#include <curlpp/Options.hpp>

#include "client.h"
#include "failure_texts.h"
#include "json_text.h"

namespace {

constexpr const char* kContentTypeHeader = "Content-Type: application/json";
// The empty "Expect:" line makes libcurl send no Expect header at all: otherwise a body over
// 1 MiB gets "Expect: 100-continue" and libcurl waits up to a second for an interim answer that
// many servers never send, which uses up the whole transfer limit.
constexpr const char* kNoExpectHeader = "Expect:";

constexpr long kDefaultTransferLimitSeconds = 1;

using TimeoutMs = curlpp::OptionTrait<long, CURLOPT_TIMEOUT_MS>;

// Buffers larger than this are given back after the call that grew them.
constexpr std::size_t kRetainedBufferBytes = 1 << 20;

kestrow_failure CauseOfTransferFailure(const std::exception& failure) {
  const auto* libcurlFailure = dynamic_cast<const curlpp::LibcurlRuntimeError*>(&failure);
  if (libcurlFailure == nullptr) return KESTROW_TRANSFER;
  switch (libcurlFailure->whatCode()) {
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

void Client::SetTransferLimitOption() {
  if (transferLimitMs > 0) {
    session.setOpt(TimeoutMs(transferLimitMs));
  } else {
    session.setOpt(curlpp::options::Timeout(kDefaultTransferLimitSeconds));
  }
}

int Client::Exchange(const std::string& requestText, char* response) {
  struct ReleaseOnReturn {
    Client& client;
    ~ReleaseOnReturn() { client.ReleaseLargeBuffers(); }
  } release{*this};

  const std::list<std::string> headers{kContentTypeHeader, kNoExpectHeader};
  session.setOpt(curlpp::options::Url(url));
  session.setOpt(new curlpp::options::HttpHeader(headers));
  SetTransferLimitOption();
  LeaveSignalsAlone();
  session.setOpt(new curlpp::options::WriteStream(&responseStream));
  responseStream.str(std::string());
  responseStream.clear();
  session.setOpt(curlpp::options::PostFields(requestText));
  session.setOpt(curlpp::options::PostFieldSize(static_cast<long>(requestText.size())));

  try {
    session.perform();
  } catch (const std::exception& failure) {
    return Deliver(response, kestrow::kTimedOutText, CauseOfTransferFailure(failure));
  }
  lastHttpStatus = curlpp::infos::ResponseCode::get(session);
  return DeliverReply(responseStream.view(), response);
}

int Client::DeliverReply(std::string_view body, char* response) {
  if (!kestrow::NormaliseJsonText(body, normalisedReply)) {
    return Deliver(response, kestrow::kInvalidReplyText, KESTROW_BAD_REPLY);
  }
  session.reset();
  LeaveSignalsAlone();
  return Deliver(response, normalisedReply, KESTROW_OK);
}

void Client::ReleaseLargeBuffers() {
  // A stream keeps its buffer's capacity when emptied; only a new stream gives it back.
  if (responseStream.view().size() > kRetainedBufferBytes) std::ostringstream().swap(responseStream);
  normalisedReply.ReleaseBuffersOver(kRetainedBufferBytes);
}
