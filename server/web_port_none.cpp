// No web port: a build without the web library (a Windows one, without
// Boost) refuses the web settings rather than start without what the
// operator asked for.
#include <string>
#include <utility>

#include "server/server_options.h"
#include "server/web_port.h"

void ConfigureWebPort(const DatabaseSettings& settings, in_addr, void (*)(SOCKET, in_addr)) {
  const std::pair<const char*, const std::string*> named[] = {
      {"web_port", &settings.web_port},
      {"web_bind", &settings.web_bind},
      {"web_origins", &settings.web_origins}};
  for (const auto& [name, value] : named)
    if (!value->empty())
      SettingsError(std::string(name) + ": the web port is not available in this build");
}

void StartWebPort(int) {}

bool WebPortSecure() { return false; }

void ReloadWebPort() {}
