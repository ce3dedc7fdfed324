// A build without SIGHUP (Windows): settings change with a restart.
#include "server/settings_reload.h"

void BlockReloadSignal() {}

void StartSettingsReload(const std::string&, const DatabaseSettings&,
                         std::function<void(const DatabaseSettings&)>) {}

std::string ReloadableChanges(const DatabaseSettings&, const DatabaseSettings&, bool) {
  return std::string();
}
