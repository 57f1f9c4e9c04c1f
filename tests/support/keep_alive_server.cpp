/*
 * Accepts HTTP/1.1 connections on loopback and gives each a thread that reads requests one after
 * another and lets the policy decide what becomes of them. The accepting thread alone fills and
 * joins the list of conversation threads, while the recorded bodies are shared with the test and
 * guarded by the mutex. Waits for input are cut into 50 ms polls, so the destructor can raise the
 * stop flag and join without a client having to close first.
 */
#include "keep_alive_server.h"
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kestrow::test {
namespace {

constexpr int kPollMilliseconds = 50;  // how often a waiting thread looks whether the server goes

// Where the value of header `name` starts in `headers`, whatever the case of its letters; npos
// when there is no such header.
std::size_t HeaderValue(const std::string& headers, const std::string& name) {
  // Only the text searched is lowered, so `name` must be given in lower case. An offset found in
  // the copy holds for the original, as both have the same length.
  std::string lower(headers.size(), '\0');
  std::transform(headers.begin(), headers.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\n" + name + ":");
  // The 3 counts the CR LF and the colon: content-length has 14 characters, so its value starts 17
  // past the match. Leading blanks are left for strtoul to skip.
  return at == std::string::npos ? at : at + name.size() + 3;
}

bool SendAll(int socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto wrote = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

KeepAliveServer::KeepAliveServer(Policy policy, std::string body)
    : policy_(std::move(policy)),
      answer_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body) {
  listener_ = RawServer::ListenOnLoopback("keep-alive server", port_);
  thread_ = std::thread([this] { Serve(); });
}

KeepAliveServer::~KeepAliveServer() {
  // The flag comes first, or the join would never end; the listener is closed last because Serve
  // polls it until it returns.
  stopping_ = true;
  thread_.join();
  close(listener_);
}

std::vector<std::string> KeepAliveServer::Bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::size_t KeepAliveServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return bodies_.size();
}

void KeepAliveServer::Serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    ++connections_;
    conversations_.emplace_back([this, connection] {
      Converse(connection);
      shutdown(connection, SHUT_RDWR);
      close(connection);
    });
  }
  for (auto& conversation : conversations_) conversation.join();
}

void KeepAliveServer::Converse(int connection) {
  std::string pending, body;
  for (std::size_t place = 0; ReadRequest(connection, pending, body); ++place) {
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
    }
    // Called without the lock, so a policy may itself call Bodies(); with several connections open
    // it can run on several threads at once.
    switch (policy_(place)) {
      case Action::kAnswer:
        if (!SendAll(connection, answer_)) return;
        break;
      case Action::kDrop:
        return;
      case Action::kStall:
        WaitForPeerToClose(connection);
        return;
    }
  }
}

// Reads one whole request (headers, then Content-Length bytes of body) from the connection,
// keeping any bytes after it in `pending`. False when the peer closed first or the server goes.
bool KeepAliveServer::ReadRequest(int connection, std::string& pending, std::string& body) const {
  std::size_t needed = std::string::npos, headersEnd = std::string::npos;
  while (needed == std::string::npos || pending.size() < needed) {
    if (needed == std::string::npos && (headersEnd = pending.find("\r\n\r\n")) != std::string::npos) {
      const auto length = HeaderValue(pending.substr(0, headersEnd), "content-length");
      // With the blank line at 50 and a length of 12, needed is 50 + 4 + 12 = 66; without the
      // header the request ends at 54.
      needed = headersEnd + 4 + (length == std::string::npos ? 0 : std::strtoul(pending.c_str() + length, nullptr, 10));
      continue;
    }
    pollfd waiting{connection, POLLIN, 0};
    if (stopping_) return false;
    if (poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    char chunk[16384];
    const auto got = recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
  body = pending.substr(headersEnd + 4, needed - headersEnd - 4);
  // Bytes past `needed` begin the next request, which the next call looks for here before it reads
  // the socket.
  pending.erase(0, needed);
  return true;
}

void KeepAliveServer::WaitForPeerToClose(int connection) const {
  while (!stopping_) {
    pollfd waiting{connection, POLLIN, 0};
    if (poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    char chunk[16384];
    if (recv(connection, chunk, sizeof chunk, 0) <= 0) return;
  }
}

}  // namespace kestrow::test
