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

// Blocks SIGHUP, the reload signal, in this thread and every thread started
// after it, when there is a TLS port. Before any other thread starts.
void BlockTlsReloadSignal();

// At most max_pending_per_address handshakes in progress per address and
// max_handshakes in all; others wait their turn (as many as
// max_waiting_per_address and max_waiting allow) for up to login_timeout.
// Once, before StartTlsPort; fatal when its waiting room cannot start.
void SetTlsHandshakeLimits(const DatabaseSettings& settings);

// Opens the TLS port, when there is one, and starts its accept thread and
// the thread that reloads the certificate on SIGHUP; both run as long as the
// server.
void StartTlsPort(int backlog);
