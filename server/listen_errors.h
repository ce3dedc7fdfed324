// Why opening a listening port failed, from the error of the socket call
// that just failed (errno, or WSAGetLastError on Windows): the cases an
// operator can act on, and the system's own text for the rest.
#pragma once

#include <string>

enum class ListenFailure {
  kInUse,           // another program listens on the port
  kNeedsPrivilege,  // a port below 1024 without the right to it
  kNotThisMachine,  // the address is none of this machine's
  kOther,
};

ListenFailure LastListenFailure();
// The system's text for the error of the socket call that just failed.
std::string LastListenErrorText();
