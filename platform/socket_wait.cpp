/*
 * Waits with poll until a socket has something to receive or the deadline passes, resuming after a
 * signal with only the time left.
 */
#include "platform/socket_wait.h"

#if defined(_WIN32)
#define poll WSAPoll
#else
#include <poll.h>
#endif

#include <cerrno>
#include <chrono>

int WaitForReadable(SOCKET s, int64_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd entry{};
    entry.fd = s;
    entry.events = POLLIN;
    // Once the deadline is past this is 0, a last look without sleeping.
    const int rc = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
#if defined(_WIN32)
    return -1;  // WSAPoll is never interrupted
#else
    if (errno != EINTR) return -1;
#endif
  }
}
