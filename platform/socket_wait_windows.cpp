// Waiting for a Windows socket to become readable.
#include "platform/socket_wait.h"

int WaitForReadable(SOCKET s, int64_t timeoutMs) {
  WSAPOLLFD entry{};
  entry.fd = s;
  entry.events = POLLIN;
  // WSAPoll is never interrupted: one call answers.
  const int rc = WSAPoll(&entry, 1, timeoutMs > 0 ? static_cast<int>(timeoutMs) : 0);
  if (rc > 0) return 1;
  if (rc == 0) return 0;
  return -1;
}

void ShutdownAndWake(SOCKET s) {
  shutdown(s, SD_BOTH);
  // A socket is a file handle to the system: its blocking receive or wait
  // in progress is I/O that can be cancelled from another thread.
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}
