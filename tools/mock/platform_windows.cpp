// kestrow-mock-server's system layer on Windows (see platform.h).
#include "platform.h"

namespace kestrow::mock {

void TakePortAlone(socket_t listening) {
  BOOL yes = TRUE;
  setsockopt(listening, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

namespace {

// The console's Ctrl-C, Ctrl-Break and closing, taken by a console control handler that sets an
// event the waiting thread waits on.
HANDLE stopEvent = nullptr;  // manual-reset: once set, every later Wait returns at once

BOOL WINAPI AskToStop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  SetEvent(stopEvent);
  return TRUE;
}

}  // namespace

StopRequest::StopRequest() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(AskToStop, TRUE);
}

StopRequest::~StopRequest() {
  SetConsoleCtrlHandler(AskToStop, FALSE);
  CloseHandle(stopEvent);
}

void StopRequest::Wait() { WaitForSingleObject(stopEvent, INFINITE); }

void StopRequest::Release() { SetEvent(stopEvent); }

}  // namespace kestrow::mock
