// Many loopback HTTP endpoints on one thread: each listens on its own port, keeps connections
// open, and answers every request after a fixed delay, with a fixed body or the request's own.
// For runs with thousands of connections at once, where a thread for each would be the load.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::test {

class FleetServer {
 public:
  struct Options {
    int endpoints = 1;
    std::chrono::milliseconds delay{0};
    std::string body = "{\"ok\": true}";  // ignored when echo is set
    bool echo = false;                     // answer each request with its own body
  };
  explicit FleetServer(Options options);  // throws when a port cannot be had
  ~FleetServer();
  FleetServer(const FleetServer&) = delete;
  FleetServer& operator=(const FleetServer&) = delete;

  const std::vector<int>& ports() const { return ports_; }
  std::string url(std::size_t endpoint) const;  // http://127.0.0.1:PORT/
  std::size_t RequestCount() const { return requests_; }

 private:
  void Serve();

  Options options_;
  std::vector<int> listeners_;
  std::vector<int> ports_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace kestrow::test
