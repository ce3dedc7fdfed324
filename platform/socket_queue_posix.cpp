// The send queue of a POSIX socket: SIOCOUTQ on Linux (unsent and
// unacknowledged bytes alike); unknown elsewhere.
#include "platform/socket_queue.h"

#include <sys/ioctl.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

int64_t UnacknowledgedBytes(SOCKET s) {
#if defined(__linux__)
  int queued = 0;
  if (ioctl(s, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
#else
  (void)s;
  return -1;
#endif
}
