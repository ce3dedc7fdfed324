// The socket options on Windows, and its descriptor limit (none).
#include <winsock2.h>
// after winsock2.h, which it needs
#include <mstcpip.h>

#include "server/socket_tuning.h"

#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

void ConfigureClientSocket(SOCKET s) {
  const int on = 1, idle = 60, interval = 10;
  const char* const onValue = reinterpret_cast<const char*>(&on);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, onValue, sizeof on);
  const int sendBuffer = kClientSendBufferBytes;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
             sizeof sendBuffer);
  const unsigned int userTimeoutMs = 30000;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, onValue, sizeof on);
  // The first probe after idle seconds, then one every interval seconds.
  // The number of probes has no per-socket option before Windows 10 1703:
  // the system sends ten. TCP_MAXRT bounds how long unacknowledged data is
  // retransmitted (whole seconds), as TCP_USER_TIMEOUT does on Linux.
  tcp_keepalive keepalive{1, idle * 1000u, interval * 1000u};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
           nullptr);
  const DWORD maxRetransmitSeconds = userTimeoutMs / 1000;
  setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxRetransmitSeconds),
             sizeof maxRetransmitSeconds);
}

void ClaimListeningPort(SOCKET listener) {
  // Windows binds over TIME_WAIT anyway; there SO_REUSEADDR would let a
  // second program take over the listening port, which this forbids.
  const int reuse = 1;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&reuse),
             sizeof reuse);
}

// Sockets are handles there, with no per-process limit to raise.
void RaiseDescriptorLimit(int) {}
