// A loopback server that answers each request with raw bytes of the test's choosing, for
// replies no well-behaved HTTP server would send.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::test {

class RawServer {
 public:
  // `respond` gets the connected socket after the whole request has been read; the connection
  // is closed when it returns.
  explicit RawServer(std::function<void(int socket)> respond);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Connections() const { return connections_; }
  // Every whole request read so far, byte for byte: request line, header lines and body.
  std::vector<std::string> Requests() const;

  // Writes all of `bytes`; false when the peer has gone.
  static bool Send(int socket, const std::string& bytes);
  // A socket listening on a free loopback port, and that port; throws, naming `who`, where none
  // can be had.
  static int ListenOnLoopback(const char* who, int& port);
  // An HTTP/1.1 answer: the status line ("200 OK"), header lines each ending in CR LF, and the
  // body with its Content-Length.
  static std::string Answer(const std::string& status, const std::string& headers, const std::string& body);

 private:
  void Serve();

  std::function<void(int)> respond_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> handlers_;  // one a connection, joined when the server goes
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace kestrow::test
