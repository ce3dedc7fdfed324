// The send queue of a Windows socket cannot be read without extra
// privileges: unknown.
#include "platform/socket_queue.h"

int64_t UnacknowledgedBytes(SOCKET s) {
  (void)s;
  return -1;
}
