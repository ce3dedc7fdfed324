/*
 * Sends each accepted connection either through its port's proxy intake or straight on to that
 * port's next step. ConfigureTrustedProxies sets the shared pointers, and the two accept hand-offs
 * only read them, without a lock. So it has to run before either port accepts.
 */
#include "server/trusted_proxies.h"

#include <string>

#include "proxy/address_ranges.h"
#include "server/proxy_intake.h"
#include "server/server_options.h"
#include "server/tls_port.h"

namespace {

// Made once at start, never freed: their threads run until the process
// ends. Null: that port trusts nobody.
void (*plainAdmit)(SOCKET, in_addr) = nullptr;
ProxyIntake* plainIntake = nullptr;
ProxyIntake* tlsIntake = nullptr;

}  // namespace

void ConfigureTrustedProxies(const DatabaseSettings& settings, void (*admit)(SOCKET, in_addr),
                             bool tlsPort) {
  // Stored before the early return below, since AcceptPlainClient calls it even when no proxy is
  // trusted.
  plainAdmit = admit;
  AddressRanges trusted;
  std::string error;
  if (!AddressRanges::Parse(settings.trusted_proxies, &trusted, &error))
    SettingsError("trusted_proxies: " + error);
  if (trusted.empty()) return;
  plainIntake = new ProxyIntake("", admit);
  if (!plainIntake->Start(trusted, &error)) SettingsError("trusted_proxies: " + error);
  if (!tlsPort) return;
  tlsIntake = new ProxyIntake("TLS port: ", StartTlsPumpFor);
  if (!tlsIntake->Start(trusted, &error)) SettingsError("trusted_proxies: " + error);
}

void AcceptPlainClient(SOCKET client, in_addr peer) {
  // When Intercept returns true the intake has the socket, so it must not be admitted here too.
  if (plainIntake == nullptr || !plainIntake->Intercept(client, peer)) plainAdmit(client, peer);
}

void AcceptTlsClient(SOCKET client, in_addr peer) {
  if (tlsIntake == nullptr || !tlsIntake->Intercept(client, peer)) StartTlsPumpFor(client, peer);
}
