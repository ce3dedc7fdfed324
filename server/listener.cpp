// The listening ports and their accept loops.
#include "server/listener.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "server/accept_errors.h"
#include "server/fatal_error.h"
#include "server/listen_errors.h"
#include "server/server_roster.h"
#include "server/socket_tuning.h"
#include "session/session_table.h"

namespace {

constexpr int kListenBacklogPerTenSeats = 5;

// Reports a failed accept that the loop lives through, at most once a second
// for the same reason. Each listener's thread keeps its own memory of it.
void ReportTransientAcceptError(int error) {
  // Thread-local, so no lock is needed and one listener's errors do not silence another's.
  thread_local int lastError = 0;
  thread_local time_t lastTime = 0;
  const time_t now = time(nullptr);
  // Both must match: a different error within the same second is printed at once, and two errors
  // taking turns are printed every time. With a 100 ms pause after each, about ten equal failures
  // in one second give one line.
  if (error == lastError && now == lastTime) return;
  lastError = error;
  lastTime = now;
  std::fprintf(stderr, "accept() failed: %s; still accepting\n",
               DescribeAcceptError(error).c_str());
}

std::string AddressText(const sockaddr_in& address) {
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  return std::string(dotted) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string BindFailureText() {
  switch (LastListenFailure()) {
    case ListenFailure::kInUse:
      return "the port is in use (another tav-server, or another program, listens there)";
    case ListenFailure::kNeedsPrivilege:
      return "ports below 1024 need root or CAP_NET_BIND_SERVICE (or choose --port 1024 or above)";
    case ListenFailure::kNotThisMachine:
      return "not an address of this machine (see --bind)";
    case ListenFailure::kOther:
      break;
  }
  // Reached for kOther. The error is read a second time here, so nothing between the failed bind
  // and this call may change it.
  return LastListenErrorText();
}

}  // namespace

int ListenBacklog(int maxSessions) {
  // The division comes first and drops the remainder: 19 seats give 5, 20 give 10, and 25 also
  // give 10. Ten seats or fewer take the fixed 5, since 9 / 10 would make the backlog 0.
  return maxSessions <= 10 ? kListenBacklogPerTenSeats
                           : maxSessions / 10 * kListenBacklogPerTenSeats;
}

SOCKET OpenListener(in_addr bindAddress, int port, int backlog, const std::string& prefix) {
  // FatalError does not return, so the code after each fail call runs only when that step worked.
  // The line with the system's reason has to be printed before it.
  const auto fail = [&prefix](const char* what) { FatalError((prefix + what).c_str()); };
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr = bindAddress;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Formatted before the first socket call, so that it cannot disturb the last error the messages
  // below read.
  const std::string where = AddressText(address);
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) {
    std::fprintf(stderr, "tav-server: %scannot open a socket: %s\n", prefix.c_str(),
                 LastListenErrorText().c_str());
    fail("socket() error");
  }
  ClaimListeningPort(listener);

  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    std::fprintf(stderr, "tav-server: %scannot listen on %s: %s\n", prefix.c_str(), where.c_str(),
                 BindFailureText().c_str());
    fail("bind() error");
  }
  if (listen(listener, backlog) == SOCKET_ERROR) {
    std::fprintf(stderr, "tav-server: %scannot listen on %s: %s\n", prefix.c_str(), where.c_str(),
                 LastListenErrorText().c_str());
    fail("listen() error");
  }
  // The seats are logged-in members' (the table holds the connections not
  // logged in yet besides).
  std::fprintf(stderr, "tav-server: %slistening on %s (%d seats)\n", prefix.c_str(), where.c_str(),
               ServerPendingPool().Seats());
  return listener;
}

void AcceptLoop(SOCKET listener, void (*onClient)(SOCKET, in_addr)) {
  for (;;) {
    sockaddr_in peer;
    // Set again on each pass, because accept overwrites it with the length of the peer's address.
    socklen_t peerLength = sizeof peer;
    const SOCKET client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (client == INVALID_SOCKET) {
      const int error = LastAcceptError();
      switch (ClassifyAcceptError(error)) {
        case AcceptFailure::kFatal:
          FatalError("accept() error");
        case AcceptFailure::kPauseThenRetry:
          ReportTransientAcceptError(error);
          // Without the pause a lasting failure would make this loop spin, as accept would fail
          // again at once.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        case AcceptFailure::kRetry:
          ReportTransientAcceptError(error);
          // Goes on with the for loop, past the hand-over below, so onClient never gets
          // INVALID_SOCKET.
          continue;
      }
    }
    ConfigureClientSocket(client);
    // Runs on the accepting thread: until onClient returns, no other client is accepted here and
    // new ones wait in the backlog.
    onClient(client, peer.sin_addr);
  }
}
