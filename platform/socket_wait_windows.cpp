// Waiting for a Windows socket to become readable or writable.
#include "platform/socket_wait.h"

namespace {

int WaitFor(SOCKET s, SHORT events, int64_t timeoutMs) {
  WSAPOLLFD entry{};
  entry.fd = s;
  entry.events = events;
  // WSAPoll is never interrupted: one call answers.
  const int rc = WSAPoll(&entry, 1, timeoutMs > 0 ? static_cast<int>(timeoutMs) : 0);
  if (rc > 0) return 1;
  if (rc == 0) return 0;
  return -1;
}

}  // namespace

int WaitForReadable(SOCKET s, int64_t timeoutMs) { return WaitFor(s, POLLIN, timeoutMs); }

int WaitForWritable(SOCKET s, int64_t timeoutMs) { return WaitFor(s, POLLOUT, timeoutMs); }

void ShutdownAndWake(SOCKET s) {
  shutdown(s, SD_BOTH);
  // A socket is a file handle to the system: its blocking receive or wait
  // in progress is I/O that can be cancelled from another thread.
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}
