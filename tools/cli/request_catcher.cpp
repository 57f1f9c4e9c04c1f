#include "request_catcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>

namespace kestrow::cli {
namespace {

constexpr int kWaitMs = 10000;

// The value of Content-Length in a request's header lines; 0 when there is none.
std::size_t ContentLength(std::string headers) {
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = headers.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(headers.c_str() + at + 17, nullptr, 10));
}

// Whether `descriptor` became readable within the wait, and `wake` did not.
bool Readable(int descriptor, int wake) {
  pollfd wanted[2] = {{descriptor, POLLIN, 0}, {wake, POLLIN, 0}};
  return poll(wanted, 2, kWaitMs) >= 1 && wanted[1].revents == 0 && wanted[0].revents != 0;
}

}  // namespace

RequestCatcher::RequestCatcher() {
  listening_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listening_ < 0 || bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening_, 1) != 0 || getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    if (listening_ >= 0) close(listening_);
    throw std::runtime_error("--dry-run: cannot listen on 127.0.0.1");
  }
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  taker_ = std::thread([this] { TakeOne(); });
}

RequestCatcher::~RequestCatcher() {
  if (taker_.joinable()) taker_.join();
  close(listening_);
  close(wake_[0]);
  close(wake_[1]);
}

void RequestCatcher::Abandon() {
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
}

std::string RequestCatcher::Body() {
  if (taker_.joinable()) taker_.join();
  return body_;
}

void RequestCatcher::TakeOne() {
  if (!Readable(listening_, wake_[0])) return;
  const int connection = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  std::string received;
  std::size_t headersEnd = std::string::npos;
  char chunk[65536];
  while (Readable(connection, wake_[0])) {
    const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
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
  (void)!send(connection, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
  close(connection);
}

}  // namespace kestrow::cli
