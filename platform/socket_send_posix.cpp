// Sending on POSIX sockets.
#include "platform/socket_send.h"

#include <cerrno>

// Returns only when length has run down to 0 or the socket fails; a length of 0 sends nothing and
// counts as success.
bool SendWhole(SOCKET s, const char* data, int length) {
  while (length > 0) {
    const ssize_t n = send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) {
      // A signal came before any byte was taken, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<int>(n);
  }
  return true;
}

int SendWithoutWaiting(SOCKET s, const char* data, int length) {
  for (;;) {
    const ssize_t n = send(s, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}
