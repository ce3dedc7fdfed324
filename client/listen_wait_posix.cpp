// The listen mode's wait on POSIX: the stop signals are blocked but while
// waiting in ppoll, so one that comes between two waits is not lost.
#include "client/listen_wait.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

namespace {

volatile sig_atomic_t stopRequested = 0;
sigset_t waiting;

void RequestStop(int) { stopRequested = 1; }

}  // namespace

ListenWait::ListenWait() {
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);
}

bool ListenWait::Stopped() const { return stopRequested != 0; }

bool ListenWait::Wait(SOCKET s, std::string* error) {
  pollfd entry = {s, POLLIN, 0};
  if (ppoll(&entry, 1, nullptr, &waiting) < 0 && errno != EINTR) {
    *error = std::string("cannot wait: ") + std::strerror(errno);
    return false;
  }
  return true;
}
