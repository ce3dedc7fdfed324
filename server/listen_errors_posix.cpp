// Listening errors on POSIX systems: errno.
#include <cerrno>
#include <cstring>

#include "server/listen_errors.h"

ListenFailure LastListenFailure() {
  // errno must still be the failed call's: another library call in between may overwrite it, and
  // the wrong case would be chosen.
  switch (errno) {
    case EADDRINUSE:
      return ListenFailure::kInUse;
    case EACCES:
      return ListenFailure::kNeedsPrivilege;
    case EADDRNOTAVAIL:
      return ListenFailure::kNotThisMachine;
    default:
      return ListenFailure::kOther;
  }
}

std::string LastListenErrorText() { return std::strerror(errno); }
