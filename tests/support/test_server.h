// An HTTP endpoint on 127.0.0.1 for tests: records every request and answers with a scripted
// reply. Runs on its own thread from construction to destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrow::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int remotePort = 0;  // the client's end of the connection
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // before answering
  bool dropMidway = false;             // announce the full length, send half, close
  bool echo = false;                   // answer with the request body instead of `body`
};

class TestServer {
 public:
  TestServer();  // plain HTTP
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
  TestServer(const std::string& certificatePath,  // HTTPS with the given certificate
             const std::string& keyPath);
#endif
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // http(s)://127.0.0.1:PORT/admin

  void Reply(ScriptedReply reply);  // every later request gets this reply
  void Record(bool on);             // long runs turn recording off, so the server holds nothing
  std::vector<RecordedRequest> Requests() const;
  RecordedRequest LastRequest() const;  // fails the test when there is none
  std::size_t RequestCount() const;
  // Waits until the server has written its answers to `count` requests in all.
  void WaitForAnswers(std::size_t count) const;

 private:
  void Start(std::unique_ptr<httplib::Server> server, bool tls);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  mutable std::condition_variable answered_;
  std::size_t answers_ = 0;
  bool stopped_ = false;
  bool recording_ = true;
  ScriptedReply reply_;
  std::vector<RecordedRequest> requests_;
};

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
// A self-signed certificate and key made with the openssl tool in a fresh temporary folder.
// (The Windows build's endpoint has no TLS: its check of an untrusted certificate runs against
// an endpoint outside Wine, in tests/windows.)
struct SelfSignedCertificate {
  SelfSignedCertificate();
  ~SelfSignedCertificate();
  std::string directory, certificatePath, keyPath;
};
#endif

}  // namespace kestrow::test
