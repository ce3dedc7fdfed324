// SIGHUP, taken by one thread with sigwait.
#include "platform/reload_signal.h"

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t HangUp() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  return hangup;
}

}  // namespace

void BlockReloadSignal() {
  const sigset_t hangup = HangUp();
  // Unblocked, SIGHUP would by default end the process; blocked, it stays pending until sigwait
  // takes it.
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

bool WaitForReloadSignal() {
  const sigset_t hangup = HangUp();
  for (;;) {
    int signalNumber = 0;
    // sigwait returns its error number directly; after a failure the loop waits again.
    if (sigwait(&hangup, &signalNumber) == 0) return true;
  }
}
