// The listen mode's wait on Windows: one wait on two events, the socket's
// (WSAEventSelect: bytes or the end to read) and the console's stop, which
// the console's control handler sets on its own thread.
#include "client/listen_wait.h"

#include <atomic>

namespace {

std::atomic<bool> stopRequested{false};
HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopRequested.store(true);
      SetEvent(stopEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

std::string SocketErrorText() { return "error " + std::to_string(WSAGetLastError()); }

}  // namespace

ListenWait::ListenWait() {
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool ListenWait::Stopped() const { return stopRequested.load(); }

bool ListenWait::Wait(SOCKET s, std::string* error) {
  const HANDLE readable = WSACreateEvent();
  if (readable == WSA_INVALID_EVENT || stopEvent == nullptr) {
    *error = "cannot wait: " + SocketErrorText();
    return false;
  }
  // Bytes already there signal the event at once.
  if (WSAEventSelect(s, readable, FD_READ | FD_CLOSE) != 0) {
    *error = "cannot wait: " + SocketErrorText();
    WSACloseEvent(readable);
    return false;
  }
  const HANDLE events[] = {readable, stopEvent};
  const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  // The socket stays non-blocking, as the rest of the client wants it.
  WSAEventSelect(s, nullptr, 0);
  WSACloseEvent(readable);
  if (woke == WAIT_FAILED) {
    *error = "cannot wait: error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}
