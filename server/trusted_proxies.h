// trusted_proxies: the load balancers whose connections begin with a PROXY
// header. An intake per port (proxy_intake.h) reads that header off the
// accept thread and then hands the connection on under the client's address
// it names; a connection from anywhere else goes on at once.
#pragma once

#include "db/database_settings.h"
#include "platform/win32.h"

// Checks trusted_proxies and starts an intake for the plain port (handing on
// to admit) and, when tlsPort, one for the TLS port (handing on to
// StartTlsPumpFor); exit status 2 with the reason when the setting is wrong
// or this build cannot serve it. Nothing when the setting is empty. Its
// threads start here: call it after the reload signal is blocked.
void ConfigureTrustedProxies(const DatabaseSettings& settings, void (*admit)(SOCKET, in_addr),
                             bool tlsPort);

// The accept loops' hand-offs: the intake of the port takes a trusted load
// balancer's connection; any other goes to admit (the plain port) or to
// StartTlsPumpFor (the TLS port).
void AcceptPlainClient(SOCKET client, in_addr peer);
void AcceptTlsClient(SOCKET client, in_addr peer);
