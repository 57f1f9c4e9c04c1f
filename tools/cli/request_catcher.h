// A loopback endpoint of the tool's own that takes one request and answers "{}": --dry-run
// lets the library build a command's request as it would for a server and shows it, with
// nothing sent anywhere else.
#pragma once

#include <string>
#include <thread>

#include "platform.h"

namespace kestrow::cli {

class RequestCatcher {
 public:
  RequestCatcher();  // listens on 127.0.0.1, a free port
  ~RequestCatcher();
  RequestCatcher(const RequestCatcher&) = delete;
  RequestCatcher& operator=(const RequestCatcher&) = delete;

  const std::string& Url() const { return url_; }
  // The body of the request taken (waits for it); "" when none came.
  std::string Body();
  // Stops waiting for a request: the library sent none.
  void Abandon();

 private:
  void TakeOne();

  platform::Socket listening_ = platform::kNoSocket;
  platform::Wakeable wake_;  // woken by Abandon
  std::string url_;
  std::string body_;
  std::thread taker_;
};

}  // namespace kestrow::cli
