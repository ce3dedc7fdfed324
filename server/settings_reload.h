// SIGHUP: the settings that can change while the server runs are read again
// from the settings file and the environment and applied: the stranger
// limits (login_timeout, max_pending_per_address,
// login_failures_per_minute), console, and through reloadTls the TLS
// certificate and key. Each reload says on standard error what it reloaded,
// or that there was nothing to reload; the server serves on either way.
// Other settings take a restart.
//
// BlockReloadSignal runs on the main thread before any other thread
// starts, so that SIGHUP reaches only the reload thread; StartSettingsReload
// starts that thread, which runs as long as the process. A build without
// SIGHUP (Windows: settings_reload_windows.cpp) does neither.
#pragma once

#include <functional>
#include <string>

#include "db/database_settings.h"

void BlockReloadSignal();

// configFile: the file the server started with (empty: none); running: the
// settings it runs with. reloadTls, when there is a TLS port, reloads its
// certificate and key and applies the new settings to it (the handshake
// limit), saying on standard error how that went.
void StartSettingsReload(const std::string& configFile, const DatabaseSettings& running,
                         std::function<void(const DatabaseSettings&)> reloadTls);

// What changes between two settings a reload applies, as "name = value"
// items joined by ", "; empty when none. tlsPort: the server has a TLS
// port, whose handshake bound a reload changes too. Used by the reload
// thread.
std::string ReloadableChanges(const DatabaseSettings& before, const DatabaseSettings& after,
                              bool tlsPort);
