// Listening errors on Windows: WSAGetLastError, with Windows' own codes.
#include "platform/socket_relay.h"
#include "server/listen_errors.h"

ListenFailure LastListenFailure() {
  switch (WSAGetLastError()) {
    case WSAEADDRINUSE:
      return ListenFailure::kInUse;
    case WSAEACCES:  // also a port another program holds for itself alone
      return ListenFailure::kNeedsPrivilege;
    case WSAEADDRNOTAVAIL:
      return ListenFailure::kNotThisMachine;
    default:
      return ListenFailure::kOther;
  }
}

std::string LastListenErrorText() { return LastSocketErrorText(); }
