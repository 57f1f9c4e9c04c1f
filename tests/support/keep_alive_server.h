// A loopback HTTP/1.1 server that keeps connections open and decides, for each request by its
// place on its connection, whether to answer it, to drop the connection without a word once the
// request has been read whole, or to hold the connection without answering until the peer gives
// up. For connections a client believes it can reuse when it cannot.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::test {

class KeepAliveServer {
 public:
  enum class Action {
    kAnswer,  // 200 with the body, connection kept
    kDrop,    // close the connection, no reply
    kStall,   // no reply; the connection stays open until the peer closes it
  };
  // Told the request's place on its connection: 0 for the first.
  using Policy = std::function<Action(std::size_t requestOnConnection)>;

  explicit KeepAliveServer(Policy policy, std::string body = "{\"ok\": true}");
  ~KeepAliveServer();
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/admin"; }
  int Connections() const { return connections_; }
  // The body of every whole request read so far, in order, recorded before it was acted on.
  std::vector<std::string> Bodies() const;
  std::size_t RequestCount() const;

 private:
  void Serve();
  void Converse(int connection);
  bool ReadRequest(int connection, std::string& pending, std::string& body) const;
  void WaitForPeerToClose(int connection) const;

  Policy policy_;
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conversations_;  // one a connection, joined when the server goes
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
};

}  // namespace kestrow::test
