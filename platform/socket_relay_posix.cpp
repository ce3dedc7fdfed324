// Non-blocking relays over POSIX sockets.
#include "platform/socket_relay.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

void SetSocketNonBlocking(SOCKET s) {
  const int flags = fcntl(s, F_GETFL, 0);
  // Adds to the flags just read, so the others survive; if reading them failed, nothing is
  // changed.
  if (flags >= 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

namespace {

// Reads errno, so it must run before any other call can change it.
long Outcome(ssize_t n) {
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketWouldBlock : kSocketFailed;
}

}  // namespace

long ReceiveSome(SOCKET s, char* data, size_t length) {
  for (;;) {
    const ssize_t n = recv(s, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    return Outcome(n);
  }
}

long SendSome(SOCKET s, const char* data, size_t length) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE. The count may be less
    // than length.
    const ssize_t n = send(s, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return Outcome(n);
  }
}

void ShutdownSending(SOCKET s) { shutdown(s, SHUT_WR); }

// A timeout also gives true, since poll returns 0; only revents tells whether a socket is ready.
bool WaitForSockets(pollfd* entries, size_t count, int timeoutMs) {
  // An interrupted wait is a wait that ended early: the caller looks again.
  return poll(entries, count, timeoutMs) >= 0 || errno == EINTR;
}

std::string LastSocketErrorText() { return errno != 0 ? std::strerror(errno) : ""; }

bool MakeSocketPair(SOCKET ends[2], std::string* error) {
  // SOCK_CLOEXEC keeps both ends out of a program started by exec.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) return true;
  *error = std::string("socketpair() failed: ") + std::strerror(errno);
  return false;
}
