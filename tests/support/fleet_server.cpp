/*
 * One background thread serves every listener and connection through a non-blocking poll loop. The
 * constructor opens the listeners and reads their ports before it starts that thread, so ports and
 * URLs need no lock afterwards. Received bytes gather per connection until TakeRequests finds
 * whole requests; each becomes an answer with a due time, moves to the unsent bytes once that time
 * comes, and leaves as fast as the socket takes it. Destruction raises stopping_, joins the thread
 * and only then closes the listeners.
 */
#include "fleet_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <unordered_map>

namespace kestrow::test {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
using PollCount = unsigned long;
int CloseSocket(int socket) { return closesocket(static_cast<SOCKET>(socket)); }
int Poll(pollfd* sockets, PollCount count, int milliseconds) { return WSAPoll(sockets, count, milliseconds); }
void MakeNonBlocking(int socket) {
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on);
}
void StartSockets() {
  // Runs once however many servers are made. A failed start shows up later, when the socket call
  // in Listen fails.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  static_cast<void>(started);
}
constexpr int kNoSignal = 0;
#else
using PollCount = nfds_t;
int CloseSocket(int socket) { return close(socket); }
int Poll(pollfd* sockets, PollCount count, int milliseconds) { return poll(sockets, count, milliseconds); }
void MakeNonBlocking(int socket) { fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK); }
void StartSockets() {}
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

int Listen() {
  const int listener = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, so the system picks a free one, which PortOf reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    if (listener >= 0) CloseSocket(listener);
    throw std::runtime_error("fleet server: cannot listen on loopback");
  }
  MakeNonBlocking(listener);
  return listener;
}

int PortOf(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A connection's bytes received and not yet answered, and its answers waiting to be sent.
struct Connection {
  std::string received;
  std::string unsent;
  // The delay is the same for every answer, so entries are in order of time and only the front
  // needs checking.
  std::deque<std::pair<Clock::time_point, std::string>> due;  // answers not yet due
};

// Takes every whole request off the front of `received`; gives their bodies.
std::vector<std::string> TakeRequests(std::string& received) {
  std::vector<std::string> bodies;
  for (;;) {
    const auto headersEnd = received.find("\r\n\r\n");
    if (headersEnd == std::string::npos) return bodies;
    std::size_t length = 0;
    const auto field = received.find("Content-Length: ");
    if (field != std::string::npos && field < headersEnd) length = std::strtoul(received.c_str() + field + 16, nullptr, 10);
    // For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", headersEnd is 34 and the
    // whole request 34 + 4 + 5 = 43 bytes. With fewer bytes they stay in place for a later call;
    // bytes past 43 begin the next request.
    const std::size_t whole = headersEnd + 4 + length;
    if (received.size() < whole) return bodies;
    bodies.push_back(received.substr(headersEnd + 4, length));
    received.erase(0, whole);
  }
}

std::string Answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

FleetServer::FleetServer(Options options) : options_(std::move(options)) {
  StartSockets();
  try {
    for (int index = 0; index < options_.endpoints; ++index) {
      listeners_.push_back(Listen());
      ports_.push_back(PortOf(listeners_.back()));
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the listeners opened so far
    // are closed here.
    for (const int listener : listeners_) CloseSocket(listener);
    throw;
  }
  thread_ = std::thread([this] { Serve(); });
}

FleetServer::~FleetServer() {
  stopping_ = true;
  thread_.join();
  for (const int listener : listeners_) CloseSocket(listener);
}

std::string FleetServer::url(std::size_t endpoint) const {
  return "http://127.0.0.1:" + std::to_string(ports_.at(endpoint)) + "/";
}

void FleetServer::Serve() {
  std::unordered_map<int, Connection> connections;
  std::vector<pollfd> watched;
  while (!stopping_) {
    watched.clear();
    for (const int listener : listeners_) watched.push_back({static_cast<decltype(pollfd::fd)>(listener), POLLIN, 0});
    auto next = Clock::now() + std::chrono::milliseconds(50);  // checks stopping_ this often
    for (const auto& [socket, connection] : connections) {
      // An idle socket is writable nearly all the time, so asking for POLLOUT with nothing unsent
      // would make each poll return at once.
      const short events = static_cast<short>(POLLIN | (connection.unsent.empty() ? 0 : POLLOUT));
      watched.push_back({static_cast<decltype(pollfd::fd)>(socket), events, 0});
      if (!connection.due.empty() && connection.due.front().first < next) next = connection.due.front().first;
    }
    // Part milliseconds are cut off: 0.6 ms left gives 0, so the loop polls again rather than
    // answer late. A time already past is raised to 0, since a negative timeout would wait without
    // end.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    Poll(watched.data(), static_cast<PollCount>(watched.size()), static_cast<int>(std::max<long long>(wait, 0)));
    for (std::size_t index = 0; index < watched.size(); ++index) {
      const int socket = static_cast<int>(watched[index].fd);
      if (index < listeners_.size()) {
        if ((watched[index].revents & POLLIN) == 0) continue;
        // Takes connections until none is waiting, which needs a non-blocking listener. Listeners
        // come first in watched, so no accept follows a close within a round, and a reused socket
        // number cannot be matched with old poll results.
        for (;;) {
          const int accepted = static_cast<int>(accept(socket, nullptr, nullptr));
          if (accepted < 0) break;
          MakeNonBlocking(accepted);
          const int on = 1;
          setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
          connections[accepted];
        }
        continue;
      }
      auto found = connections.find(socket);
      if (found == connections.end()) continue;
      Connection& connection = found->second;
      bool closed = (watched[index].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      if (watched[index].revents & POLLIN) {
        char chunk[65536];
        const auto got = recv(socket, chunk, sizeof chunk, 0);
        // Zero means the peer has finished sending; the connection is dropped then, along with
        // answers still due or unsent.
        if (got <= 0) {
          closed = true;
        } else {
          connection.received.append(chunk, static_cast<std::size_t>(got));
          for (auto& body : TakeRequests(connection.received)) {
            ++requests_;
            connection.due.emplace_back(Clock::now() + options_.delay, Answer(options_.echo ? body : options_.body));
          }
        }
      }
      if (closed) {
        CloseSocket(socket);
        connections.erase(found);
      }
    }
    // Read after the receiving pass, so an answer with no delay goes out in the same round.
    const auto now = Clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& connection = it->second;
      while (!connection.due.empty() && connection.due.front().first <= now) {
        connection.unsent += connection.due.front().second;
        connection.due.pop_front();
      }
      if (!connection.unsent.empty()) {
        const auto sent = send(it->first, connection.unsent.data(), static_cast<int>(connection.unsent.size()), kNoSignal);
        // A partial send keeps the rest for a later round; a failed one keeps everything, and a
        // broken connection shows in the next poll.
        if (sent > 0) connection.unsent.erase(0, static_cast<std::size_t>(sent));
      }
      ++it;
    }
  }
  for (const auto& [socket, connection] : connections) CloseSocket(socket);
}

}  // namespace kestrow::test
