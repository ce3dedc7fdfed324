// Waiting for a POSIX socket to become readable or writable.
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "platform/socket_wait.h"

namespace {

// The deadline is fixed once, so signals cannot stretch the wait: interrupted 300 ms into 1000, it
// polls again for about 700.
int WaitFor(SOCKET s, short events, int64_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd entry{};
    entry.fd = s;
    entry.events = events;
    // Kept from going negative, which poll would take as waiting without limit.
    const int rc = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    // Errors and hang-ups count as ready too, since poll reports them unasked.
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int WaitForReadable(SOCKET s, int64_t timeoutMs) { return WaitFor(s, POLLIN, timeoutMs); }

int WaitForWritable(SOCKET s, int64_t timeoutMs) { return WaitFor(s, POLLOUT, timeoutMs); }

void ShutdownAndWake(SOCKET s) { shutdown(s, SHUT_RDWR); }
