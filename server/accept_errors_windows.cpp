// Windows sockets report accept() failures through WSAGetLastError, with
// their own codes; they are sorted as the POSIX ones are.
#include <winsock2.h>

#include "server/accept_errors.h"

AcceptFailure ClassifyAcceptError(int error) {
  switch (error) {
    // Out of sockets or buffers: something any client can cause, and it
    // passes once connections close.
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptFailure::kPauseThenRetry;
    // The pending connection failed before it was taken (WSAECONNRESET is
    // how Windows says the peer reset it while it waited), the call was
    // interrupted, or a network error belonging to it was reported here.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAEINPROGRESS:
    case WSAEWOULDBLOCK:
    case WSAENETDOWN:
    case WSAENETRESET:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
      return AcceptFailure::kRetry;
    // WSAEINVAL (not listening), WSAENOTSOCK, WSAEFAULT, WSAEOPNOTSUPP,
    // WSANOTINITIALISED: the listening socket itself is unusable.
    default:
      return AcceptFailure::kFatal;
  }
}

int LastAcceptError() { return WSAGetLastError(); }

std::string DescribeAcceptError(int error) {
  char text[256];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string described(text, n);
  while (!described.empty() && (described.back() == '\n' || described.back() == '\r' ||
                                described.back() == '.' || described.back() == ' '))
    described.pop_back();
  if (described.empty()) described = "Windows sockets error";
  return described + " (" + std::to_string(error) + ")";
}
