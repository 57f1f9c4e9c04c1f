// What kestrow-mock-server needs of the system it runs on: how it learns it is to stop (SIGINT or
// SIGTERM on POSIX, the console's Ctrl-C, Ctrl-Break or closing on Windows), and its listening
// socket's options. platform_posix.cpp and platform_windows.cpp give them.
#pragma once

#include <httplib.h>

namespace kestrow::mock {

// The listening socket takes its port alone: a second server on a busy port fails to start,
// with the system's reason, instead of sharing its connections (no SO_REUSEPORT; on Windows
// SO_EXCLUSIVEADDRUSE, where SO_REUSEADDR would let it take the port over).
void TakePortAlone(socket_t listening);

class StopRequest {
 public:
  // Called first thing in main, before any thread starts: from here on a request to stop
  // arriving at any moment is kept for Wait, never lost.
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Waits until a stop is asked for, or Release is called.
  void Wait();
  // Ends a Wait that no stop request ended (the server stopped by itself).
  void Release();
};

}  // namespace kestrow::mock
