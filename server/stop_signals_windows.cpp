// The stop signals, reported before they end the server. This build has
// nothing to take leave of yet (no cluster), so the signal ends it at once;
// the service manager's stop (service_windows.cpp) takes the same leave.
#include "server/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {

std::atomic<void (*)()> leave{nullptr};

// SIGTERM and SIGINT still end the server as they always did; first it says
// so, for the log. Only async-signal-safe calls here.
void SayStoppingAndStop(int signalNumber) {
  static const char kTerm[] = "tav-server: stopping on SIGTERM\n";
  static const char kInt[] = "tav-server: stopping on SIGINT\n";
  const bool term = signalNumber == SIGTERM;
  const ssize_t ignored =
      write(STDERR_FILENO, term ? kTerm : kInt, term ? sizeof kTerm - 1 : sizeof kInt - 1);
  (void)ignored;
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

}  // namespace

void ReportStopSignals() {
  std::signal(SIGTERM, SayStoppingAndStop);
  std::signal(SIGINT, SayStoppingAndStop);
}

void SetBeforeStopping(void (*beforeStopping)()) { leave.store(beforeStopping); }

void TakeLeaveBeforeStopping() {
  if (void (*beforeStopping)() = leave.load()) beforeStopping();
}
