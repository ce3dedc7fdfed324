/*
 * Waits for SIGHUP on a thread of its own and puts freshly read settings into effect. Each signal
 * leads through ReadSettings, a comparison with the running and the starting settings, then Apply
 * and reloadTls, and last the report. One Reload object carries the state from signal to signal.
 * BlockReloadSignal must come before other threads are created, because they inherit its signal
 * mask.
 */
#include "server/settings_reload.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/thread_handle.h"
#include "server/connection.h"
#include "session/login_failure_limiter.h"
#include "session/pending_limiter.h"

namespace {

// What the reload thread works with: set once before it starts, then only
// read and written by it. started is what the server began with: a setting
// that cannot change while running is told apart against it.
struct Reload {
  std::string configFile;
  DatabaseSettings running;
  std::function<void(const DatabaseSettings&)> reloadTls;
  DatabaseSettings started;
};

// The settings of fresh that differ from those the server started with and
// that a reload does not apply: they wait for the next start.
std::string ChangedForTheNextStart(const Reload& reload, const DatabaseSettings& fresh) {
  // Putting the starting values back into the reloadable fields hides their changes: if console
  // was on at start and is off in fresh, applied says on and the comparison passes over it.
  DatabaseSettings applied = fresh;
  applied.console = reload.started.console;
  applied.login_timeout = reload.started.login_timeout;
  applied.max_pending_per_address = reload.started.max_pending_per_address;
  applied.login_failures_per_minute = reload.started.login_failures_per_minute;
  // Without reloadTls nothing here applies max_handshakes, so its change is reported as waiting
  // for the next start.
  if (reload.reloadTls) applied.max_handshakes = reload.started.max_handshakes;
  return DifferingSettings(reload.started, applied);
}

bool ReadSettings(const std::string& configFile, DatabaseSettings& settings, std::string& error) {
  // Beginning from the defaults lets a setting deleted from the file return to its default instead
  // of keeping its old value.
  settings = DatabaseSettings();
  if (!configFile.empty() && !LoadSettingsFile(configFile, settings, error)) return false;
  return ApplySettingsEnvironment(settings, error);
}

void Apply(const DatabaseSettings& settings) {
  SetConsoleEnabled(settings.console);
  SetLoginTimeout(settings.login_timeout);
  pendingLimiter.SetLimit(settings.max_pending_per_address);
  loginFailures.SetLimit(settings.login_failures_per_minute);
}

DWORD WINAPI ReloadThread(LPVOID parameter) {
  auto* reload = static_cast<Reload*>(parameter);
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  for (;;) {
    int signalNumber = 0;
    // Signals of this kind do not queue: several SIGHUPs arriving during one reload lead to a
    // single further one.
    if (sigwait(&hangup, &signalNumber) != 0) continue;
    DatabaseSettings fresh;
    std::string error;
    if (!ReadSettings(reload->configFile, fresh, error)) {
      std::fprintf(stderr, "tav-server: SIGHUP: settings not reloaded, the old ones stay: %s\n",
                   error.c_str());
      // Carrying on with the running settings leaves changes empty, yet reloadTls is still called
      // after a failed read.
      fresh = reload->running;
    }
    const std::string changes =
        ReloadableChanges(reload->running, fresh, static_cast<bool>(reload->reloadTls));
    const std::string later = ChangedForTheNextStart(*reload, fresh);
    Apply(fresh);
    if (reload->reloadTls) reload->reloadTls(fresh);
    // This also stores values that wait for a restart. They are reported again at each SIGHUP,
    // since later is measured against started.
    reload->running = fresh;
    if (!changes.empty())
      std::fprintf(stderr, "tav-server: SIGHUP: reloaded %s\n", changes.c_str());
    if (!later.empty())
      std::fprintf(stderr, "tav-server: SIGHUP: changed, taken at the next start: %s\n",
                   later.c_str());
    if (changes.empty() && later.empty() && !reload->reloadTls)
      std::fprintf(stderr, "tav-server: SIGHUP: nothing to reload; serving on\n");
  }
}

}  // namespace

// SIGHUP would by default end the process; blocked, it stays pending until sigwait takes it.
void BlockReloadSignal() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

void StartSettingsReload(const std::string& configFile, const DatabaseSettings& running,
                         std::function<void(const DatabaseSettings&)> reloadTls) {
  // The thread uses this object until the process ends, so nothing deletes it.
  auto* reload = new Reload{configFile, running, std::move(reloadTls), running};
  ThreadHandle thread;  // runs as long as the process; nobody waits for it
  if (!thread.Start(ReloadThread, reload, false))
    std::fprintf(stderr, "tav-server: no thread for SIGHUP; settings are not reloaded\n");
}

// If console goes from on to off and max_pending_per_address from 10 to 20, the result is "console
// = off, max_pending_per_address = 20".
std::string ReloadableChanges(const DatabaseSettings& before, const DatabaseSettings& after,
                              bool tlsPort) {
  std::string changes;
  const auto add = [&changes](const char* name, const std::string& value) {
    changes += (changes.empty() ? "" : ", ") + std::string(name) + " = " + value;
  };
  if (before.console != after.console) add("console", after.console ? "on" : "off");
  if (before.login_timeout != after.login_timeout)
    add("login_timeout", std::to_string(after.login_timeout));
  if (before.max_pending_per_address != after.max_pending_per_address)
    add("max_pending_per_address", std::to_string(after.max_pending_per_address));
  if (before.login_failures_per_minute != after.login_failures_per_minute)
    add("login_failures_per_minute", std::to_string(after.login_failures_per_minute));
  if (tlsPort && before.max_handshakes != after.max_handshakes)
    add("max_handshakes", std::to_string(after.max_handshakes));
  return changes;
}
