// Sending on Windows sockets.
#include "platform/socket_send.h"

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
  // A peer that only shut down its sending side shows POLLHUP here too, and
  // still takes bytes: it is gone only when the socket has no room as well.
  if ((entry.revents & (POLLERR | POLLNVAL)) != 0) return -1;
  if ((entry.revents & POLLWRNORM) == 0) return (entry.revents & POLLHUP) != 0 ? -1 : 0;
  const int n = send(s, data, length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}
