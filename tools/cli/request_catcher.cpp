#include "request_catcher.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kestrow::cli {
namespace {

constexpr int kWaitMs = 10000;

// The value of Content-Length in a request's header lines; 0 when there is none.
std::size_t ContentLength(std::string headers) {
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line, so X-Content-Length is
  // not taken; the 17 below is the length of this searched text.
  const auto at = headers.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(headers.c_str() + at + 17, nullptr, 10));
}

}  // namespace

RequestCatcher::RequestCatcher() {
  int port = 0;
  listening_ = platform::ListenOnLoopback(port);
  if (listening_ == platform::kNoSocket || !wake_.Ready()) {
    if (listening_ != platform::kNoSocket) platform::CloseSocket(listening_);
    throw std::runtime_error("--dry-run: cannot listen on 127.0.0.1");
  }
  url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
  taker_ = std::thread([this] { TakeOne(); });
}

RequestCatcher::~RequestCatcher() {
  if (taker_.joinable()) taker_.join();
  platform::CloseSocket(listening_);
}

void RequestCatcher::Abandon() { wake_.Wake(); }

std::string RequestCatcher::Body() {
  if (taker_.joinable()) taker_.join();
  return body_;
}

void RequestCatcher::TakeOne() {
  if (!wake_.WaitReadable(listening_, kWaitMs)) return;
  const platform::Socket connection = platform::AcceptConnection(listening_);
  if (connection == platform::kNoSocket) return;
  std::string received;
  std::size_t headersEnd = std::string::npos;
  char chunk[65536];
  while (wake_.WaitReadable(connection, kWaitMs)) {
    const long got = platform::Receive(connection, chunk, sizeof chunk);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
    if (headersEnd == std::string::npos) headersEnd = received.find("\r\n\r\n");
    if (headersEnd != std::string::npos &&
        received.size() >= headersEnd + 4 + ContentLength(received.substr(0, headersEnd))) {
      break;
    }
  }
  if (headersEnd != std::string::npos) {
    body_ = received.substr(headersEnd + 4, ContentLength(received.substr(0, headersEnd)));
  }
  static constexpr char kReply[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  platform::SendOnce(connection, kReply, sizeof kReply - 1);
  platform::CloseSocket(connection);
}

}  // namespace kestrow::cli
