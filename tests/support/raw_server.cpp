/*
 * Listens on a loopback port, reads one request from each connection on a thread of its own,
 * records it and hands the socket to the test's callback, after which the connection is closed.
 * The destructor raises the stop flag, which the accepting thread checks between polls of 50 ms,
 * and that thread joins the handlers before it ends. Handlers and test threads share the recorded
 * requests under the mutex. The platform section gives Winsock and POSIX sockets the same names,
 * so the rest is written once.
 */
#include "raw_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kestrow::test {
namespace {

#if defined(_WIN32)
constexpr int kNoSignal = 0;  // Windows raises no signal for a closed peer
constexpr int kShutBoth = SD_BOTH;
int CloseSocket(int socket) { return closesocket(static_cast<SOCKET>(socket)); }
int Poll(pollfd* sockets, unsigned long count, int milliseconds) {
  return WSAPoll(sockets, count, milliseconds);
}
void StartSockets() {
  // A local static is set once even when several threads arrive together. Winsock must be started
  // before the first socket call, or that call fails.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  static_cast<void>(started);
}
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
int CloseSocket(int socket) { return close(socket); }
int Poll(pollfd* sockets, nfds_t count, int milliseconds) { return poll(sockets, count, milliseconds); }
void StartSockets() {}
#endif

// Reads one request: headers, then as many body bytes as Content-Length says. Empty when the
// peer closed the connection before the request was whole (a client giving up a connection).
std::string ReadRequest(int socket) {
  std::string data;
  char chunk[65536];
  std::size_t needed = std::string::npos;
  while (needed == std::string::npos || data.size() < needed) {
    const auto got = recv(socket, chunk, sizeof chunk, 0);
    if (got <= 0) return {};
    data.append(chunk, static_cast<std::size_t>(got));
    const auto headersEnd = data.find("\r\n\r\n");
    if (needed == std::string::npos && headersEnd != std::string::npos) {
      std::size_t length = 0;
      const auto field = data.find("Content-Length: ");
      // 16 is the length of the name with its colon and blank. A match past the blank line belongs
      // to the body and is passed over, leaving a length of 0.
      if (field != std::string::npos && field < headersEnd) length = std::strtoul(data.c_str() + field + 16, nullptr, 10);
      needed = headersEnd + 4 + length;
    }
  }
  return data;
}

}  // namespace

int RawServer::ListenOnLoopback(const char* who, int& port) {
  StartSockets();
  const int listener = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then reads
  // back into the same structure.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) CloseSocket(listener);
    throw std::runtime_error(std::string(who) + ": cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return listener;
}

RawServer::RawServer(std::function<void(int)> respond) : respond_(std::move(respond)) {
  listener_ = ListenOnLoopback("raw server", port_);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  thread_.join();
  CloseSocket(listener_);
}

void RawServer::Serve() {
  while (!stopping_) {
    pollfd waiting{};
    waiting.fd = listener_;
    waiting.events = POLLIN;
    if (Poll(&waiting, 1, 50) <= 0) continue;
    const int connection = static_cast<int>(accept(listener_, nullptr, nullptr));
    if (connection < 0) continue;
    ++connections_;
    handlers_.emplace_back([this, connection] {
      std::string request = ReadRequest(connection);
      if (!request.empty()) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      // Runs even when the peer left before its request was whole; nothing has been recorded then.
      // No lock is held, so the callback may call Requests().
      respond_(connection);
      shutdown(connection, kShutBoth);
      CloseSocket(connection);
    });
  }
  for (auto& handler : handlers_) handler.join();
}

// `headers` is joined straight to Content-Length, so it must be empty or end in CR LF. A body of
// "hi" gives Content-Length: 2.
std::string RawServer::Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RawServer::Send(int socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto wrote = send(socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kNoSignal);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace kestrow::test
