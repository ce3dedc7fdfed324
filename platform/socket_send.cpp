#include "platform/socket_send.h"

#include <cerrno>

#if defined(_WIN32)

// Windows sockets raise no signal on a closed peer, and send has no flag
// for a single write that does not wait. Switching the socket to
// non-blocking (FIONBIO) for one send is no answer: the mode is the whole
// socket's, and the connection's receive thread may start a blocking recv
// on it meanwhile, which would then fail at once. Instead a send is made
// only when a zero wait says the socket has room: a blocking socket then
// takes the whole write into its buffer without waiting, and room can only
// grow before it, since one sender at a time writes on a socket.

bool SendWhole(SOCKET s, const char* data, int length) {
  while (length > 0) {
    const int n = send(s, data, length, 0);
    if (n == SOCKET_ERROR) return false;
    data += n;
    length -= n;
  }
  return true;
}

int SendWithoutWaiting(SOCKET s, const char* data, int length) {
  WSAPOLLFD entry{};
  entry.fd = s;
  entry.events = POLLWRNORM;
  const int ready = WSAPoll(&entry, 1, 0);
  if (ready == SOCKET_ERROR) return -1;
  if (ready == 0) return 0;
  if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
  const int n = send(s, data, length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

#else

bool SendWhole(SOCKET s, const char* data, int length) {
  while (length > 0) {
    const ssize_t n = send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) {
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

#endif
