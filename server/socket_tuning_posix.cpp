// The socket options and descriptor limit on Linux and other POSIX systems.
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <cstdio>

#include "server/socket_tuning.h"

namespace {

// Descriptors the process needs besides its clients: standard streams, the
// listener, the database connections and what the libraries open.
constexpr rlim_t kDescriptorsBesideSeats = 100;
constexpr rlim_t kDescriptorsPerSeat = 2;  // the client's socket, and as much again to spare

}  // namespace

void ConfigureClientSocket(SOCKET s) {
  const int on = 1, idle = 60, interval = 10, probes = 3;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int sendBuffer = kClientSendBufferBytes;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const unsigned int userTimeoutMs = 30000;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

void ClaimListeningPort(SOCKET listener) {
  const int reuse = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
}

void RaiseDescriptorLimit(int maxSessions) {
  const rlim_t need =
      kDescriptorsBesideSeats + kDescriptorsPerSeat * static_cast<rlim_t>(maxSessions);
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need)
    std::fprintf(stderr,
                 "tav-server: the descriptor limit is %llu, below the %llu that max_sessions = %d "
                 "needs; raise LimitNOFILE (or ulimit -n)\n",
                 static_cast<unsigned long long>(limit.rlim_cur),
                 static_cast<unsigned long long>(need), maxSessions);
}
