// The TLS port: a second listening port whose connections are decrypted by
// a pump thread each (tls/) and then admitted like the plain port's. Set up
// by main, in the order below, before the plain port listens. A build
// without TLS (tls_port_none.cpp) refuses the TLS settings instead.
#pragma once

#include "db/database_settings.h"
#include "platform/win32.h"

// Checks the TLS settings and loads the certificate and key; exit status 2
// with the reason when they are not usable. Nothing when tls_port is unset.
// The port listens on tls_bind, or else on defaultBind; admit takes each
// connection once its handshake is over.
void ConfigureTlsPort(const DatabaseSettings& settings, in_addr defaultBind,
                      void (*admit)(SOCKET, in_addr));

// Whether the settings set a TLS port (after ConfigureTlsPort).
bool TlsPortConfigured();

// At most max_pending_per_address handshakes in progress per address and
// max_handshakes in all; others wait their turn (as many as
// max_waiting_per_address and max_waiting allow) for up to login_timeout.
// Once, before StartTlsPort; fatal when its waiting room cannot start.
void SetTlsHandshakeLimits(const DatabaseSettings& settings);

// Opens the TLS port, when there is one, and starts its accept thread,
// which runs as long as the server.
void StartTlsPort(int backlog);

// On SIGHUP, from the settings reload thread (settings_reload.h): the
// certificate and key again, for the connections that come after (a reload
// that fails keeps the old ones), and the handshake limit of settings. Says
// on standard error how the certificate's reload went.
void ReloadTlsPort(const DatabaseSettings& settings);
