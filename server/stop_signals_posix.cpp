// The stop signals, reported before they end the server. They are blocked
// in every thread and taken by one stopping thread with sigwait (no work in
// a signal handler, and no call elsewhere interrupted); it says so, lets
// the server take its leave, then ends the process with the same signal,
// so the exit status stays what the signal's default action gives.
#include "server/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "platform/thread_handle.h"
#include "platform/win32.h"

namespace {

std::atomic<void (*)()> leave{nullptr};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void EndBy(int signalNumber) {
  std::signal(signalNumber, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signalNumber);  // on this thread, where it is not blocked: it ends the process
  _exit(128 + signalNumber);
}

DWORD WINAPI StoppingThread(LPVOID) {
  const sigset_t set = StopSignals();
  int signalNumber = 0;
  while (sigwait(&set, &signalNumber) != 0) {
  }
  std::fputs(signalNumber == SIGTERM ? "tav-server: stopping on SIGTERM\n"
                                     : "tav-server: stopping on SIGINT\n",
             stderr);
  std::fflush(stderr);
  if (void (*beforeStopping)() = leave.load()) beforeStopping();
  EndBy(signalNumber);
}

}  // namespace

void ReportStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ThreadHandle stopping;
  if (!stopping.Start(StoppingThread, nullptr, false, 64 * 1024)) {
    // Without the thread the signals keep their default action, unreported.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::fputs(
        "tav-server: cannot start the stopping thread; a stop signal ends the server "
        "unreported\n",
        stderr);
    return;
  }
  stopping.Detach();
}

void SetBeforeStopping(void (*beforeStopping)()) { leave.store(beforeStopping); }
