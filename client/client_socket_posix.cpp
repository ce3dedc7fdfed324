// The client's socket calls on POSIX: BSD sockets and poll.
#include "client/client_socket.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace client_socket {

bool Start() { return true; }

SOCKET OpenNonBlocking(const addrinfo* address) {
  // Both flags are set as the socket is created, so no program started from another thread can
  // inherit it in between.
  return socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                address->ai_protocol);
}

int Wait(SOCKET s, short events, int timeoutMs) {
  for (;;) {
    pollfd entry = {s, events, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    // These can include POLLERR or POLLHUP, which poll reports unasked.
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

long Send(SOCKET s, const void* data, size_t length) {
  // A closed connection then gives -1 with EPIPE.
  return static_cast<long>(send(s, data, length, MSG_NOSIGNAL));
}

int LastError() { return errno; }

void ClearError() { errno = 0; }

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace client_socket
