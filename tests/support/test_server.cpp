/*
 * Runs an HTTP or HTTPS server on its own thread and answers every POST from one script that the
 * test can replace at run time. Both constructors go through Start, which returns only once the
 * server is running. Handlers run on the library's worker threads, so the script, the recorded
 * requests, the answer count and the stop flag are guarded by mutex_. One condition variable cuts
 * delays short at shutdown, the other reports finished answers.
 */
#include "test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>

namespace kestrow::test {

TestServer::TestServer() { Start(std::make_unique<httplib::Server>(), false); }

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
TestServer::TestServer(const std::string& certificatePath, const std::string& keyPath) {
  Start(std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str()), true);
}
#endif

void TestServer::Start(std::unique_ptr<httplib::Server> server, bool tls) {
  server_ = std::move(server);
  tls_ = tls;
  // Nagle off (small replies would wait for a delayed ACK), connections kept for many requests,
  // and answers from a routed handler, which reads the request body before it replies.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  server_->set_payload_max_length(512u << 20);
  // A client that reads a long reply slowly (under Wine, on a loaded machine) must not have the
  // server give up on it after its default five seconds: the calls set their own limits.
  server_->set_write_timeout(120, 0);
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    ScriptedReply reply;
    {
      std::unique_lock lock(mutex_);
      if (recording_) requests_.push_back({request.method, request.path,
                           {request.headers.begin(), request.headers.end()}, request.body,
                           request.remote_port});
      // Copied before the delay, so a later Reply does not change an answer already under way. The
      // wait releases the mutex, leaving other requests and the accessors free to run, and ends
      // early once stopped_ is set.
      reply = reply_;
      stopping_.wait_for(lock, reply.delay, [this] { return stopped_; });
    }
    response.status = reply.status;
    if (!reply.dropMidway) {
      response.set_content(reply.echo ? request.body : reply.body, "application/json");
      return;
    }
    // Shared because the provider runs after this handler has returned and its reply is gone.
    auto body = std::make_shared<std::string>(reply.body);
    // The full size is announced but half is written: for 100 bytes, the first call sends 50 and
    // the next, at offset 50, returns false.
    response.set_content_provider(body->size(), "application/json",
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // close mid-reply
                                    sink.write(body->data(), body->size() / 2);
                                    return true;
                                  });
  });
  // Called once an answer has been written.
  server_->set_logger([this](const httplib::Request&, const httplib::Response&) {
    {
      std::lock_guard lock(mutex_);
      ++answers_;
    }
    answered_.notify_all();
  });
  // Bound before the thread starts, so the port is known and a failure throws with no thread to
  // join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    // Set under the lock so that a handler cannot check the flag, miss the notice and then sleep
    // its whole delay, which the shutdown would have to wait for.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/admin";
}

void TestServer::Reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void TestServer::Record(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RecordedRequest TestServer::LastRequest() const {
  std::lock_guard lock(mutex_);
  // Marks the test failed without ending it; the caller gets an empty record.
  if (requests_.empty()) {
    ADD_FAILURE() << "the test server received no request";
    return {};
  }
  return requests_.back();
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TestServer::WaitForAnswers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Counts answers since the server started, recorded or not, and waits with no time limit.
  answered_.wait(lock, [&] { return answers_ >= count; });
}

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
SelfSignedCertificate::SelfSignedCertificate() {
  // A writable array, because mkdtemp puts the chosen name over the X characters.
  char pattern[] = "/tmp/kestrow-tls-XXXXXX";
  directory = mkdtemp(pattern);
  certificatePath = directory + "/cert.pem";
  keyPath = directory + "/key.pem";
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                              keyPath + " -out " + certificatePath + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

SelfSignedCertificate::~SelfSignedCertificate() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}
#endif

}  // namespace kestrow::test
