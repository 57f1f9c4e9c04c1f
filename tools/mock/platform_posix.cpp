// kestrow-mock-server's system layer on POSIX (see platform.h).
#include "platform.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace kestrow::mock {

void TakePortAlone(socket_t listening) {
  int yes = 1;
  setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

namespace {

// SIGINT and SIGTERM, blocked in every thread from the start of main, so that one arriving at any
// moment is taken by the waiting thread (sigwait) and never lost.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

StopRequest::StopRequest() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopRequest::~StopRequest() = default;

void StopRequest::Wait() {
  const sigset_t signals = StopSignals();
  int received = 0;
  sigwait(&signals, &received);
}

// Wakes the waiting thread if no signal came (it is blocked: nothing else sees it).
void StopRequest::Release() { kill(getpid(), SIGTERM); }

}  // namespace kestrow::mock
