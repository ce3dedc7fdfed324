// The stop signals, reported before they end the server. The handler only
// says so and wakes the stopping thread through a pipe; that thread lets
// the server take its leave, then ends the process with the same signal, so
// the exit status stays what the signal's default action gives.
#include "server/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/thread_handle.h"
#include "platform/win32.h"

namespace {

int wakeRead = -1;
int wakeWrite = -1;
volatile sig_atomic_t stopSignal = 0;  // the first stop signal caught
void (*leave)() = nullptr;

[[noreturn]] void EndBy(int signalNumber) {
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
  _exit(128 + signalNumber);  // not reached: the default action ends the process
}

// Only async-signal-safe calls here.
void SayStopping(int signalNumber) {
  static const char kTerm[] = "tav-server: stopping on SIGTERM\n";
  static const char kInt[] = "tav-server: stopping on SIGINT\n";
  const bool term = signalNumber == SIGTERM;
  const ssize_t ignored =
      write(STDERR_FILENO, term ? kTerm : kInt, term ? sizeof kTerm - 1 : sizeof kInt - 1);
  (void)ignored;
  if (stopSignal != 0 || wakeWrite < 0) EndBy(signalNumber);
  stopSignal = signalNumber;
  const char wake = 1;
  if (write(wakeWrite, &wake, 1) != 1) EndBy(signalNumber);
}

DWORD WINAPI StoppingThread(LPVOID) {
  char wake;
  while (read(wakeRead, &wake, 1) < 0 && errno == EINTR) {
  }
  if (leave != nullptr) leave();
  EndBy(stopSignal);
}

}  // namespace

void ReportStopSignals(void (*beforeStopping)()) {
  leave = beforeStopping;
  int fds[2];
  ThreadHandle stopping;
  if (pipe(fds) == 0) {
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    wakeRead = fds[0];
    if (stopping.Start(StoppingThread, nullptr, false, 64 * 1024)) {
      wakeWrite = fds[1];
      stopping.Detach();
    } else {
      std::fprintf(stderr,
                   "tav-server: cannot start the stopping thread; a stop signal ends the "
                   "server without its goodbye\n");
    }
  }
  // The handler returns now (the stopping thread ends the process), so the
  // calls it interrupts are restarted rather than failing with EINTR.
  struct sigaction action {};
  action.sa_handler = SayStopping;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
