// No TLS port: a build without TLS (a Windows one without OpenSSL) refuses the TLS settings
// rather than serve in plain text what the operator meant to encrypt.
#include <string>
#include <utility>

#include "server/server_options.h"
#include "server/tls_port.h"

void ConfigureTlsPort(const DatabaseSettings& settings, in_addr, void (*)(SOCKET, in_addr)) {
  const std::pair<const char*, const std::string*> named[] = {
      {"tls_port", &settings.tls_port},
      {"tls_bind", &settings.tls_bind},
      {"tls_certificate", &settings.tls_certificate},
      {"tls_key", &settings.tls_key}};
  for (const auto& [name, value] : named)
    if (!value->empty()) SettingsError(std::string(name) + ": TLS is not available in this build");
}

bool TlsPortConfigured() { return false; }
void SetTlsHandshakeLimits(const DatabaseSettings&) {}
void StartTlsPort(int) {}
void ReloadTlsPort(const DatabaseSettings&) {}
