#include "server/accept_errors.h"

#include <cerrno>
#include <cstring>

AcceptFailure ClassifyAcceptError(int error) {
  switch (error) {
    // Running out of descriptors or buffers is something any client can
    // cause; it passes once connections close.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kPauseThenRetry;
    // The pending connection failed before it was taken, or a network error
    // belonging to it was reported here: the next one may be fine.
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EAGAIN:
    case EPERM:
    case ETIMEDOUT:
      return AcceptFailure::kRetry;
    default:
      return AcceptFailure::kFatal;
  }
}

int LastAcceptError() { return errno; }

std::string DescribeAcceptError(int error) { return std::strerror(error); }
