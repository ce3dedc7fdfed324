// The web port: the page's files over HTTP and the records over WebSocket,
// a pump thread per browser connection (web/) that hands the records to
// the server like the plain port's connections. Set up by main like the
// TLS port. A build without the web library (web_port_none.cpp) refuses
// the web settings instead.
#pragma once

#include "db/database_settings.h"
#include "platform/win32.h"

// Checks the web settings; exit status 2 with the reason when they are not
// usable. Nothing when web_port is unset. The port listens on web_bind, or
// else on defaultBind; admit takes each connection once it is a WebSocket.
// With tls_certificate and tls_key set, it loads them: the port then speaks
// HTTPS and WSS only.
void ConfigureWebPort(const DatabaseSettings& settings, in_addr defaultBind,
                      void (*admit)(SOCKET, in_addr));

// Opens the web port, when there is one, and starts its accept thread,
// which runs as long as the server.
void StartWebPort(int backlog);

// Whether the web port speaks HTTPS (after ConfigureWebPort).
bool WebPortSecure();

// On SIGHUP, from the settings reload thread: the certificate and key
// again, for the connections that come after (a reload that fails keeps the
// old ones). Says on standard error how it went.
void ReloadWebPort();
