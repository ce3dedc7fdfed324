// The web pump: one thread per browser connection, the only one that touches
// it. After the TLS handshake, where the port has a certificate, it answers
// HTTP/1.1 requests for the page's files and, on GET /ws, upgrades to a
// WebSocket, makes a socket pair, hands one end to the server as if it were
// the accepted socket (with the browser's address) and relays between the
// two: each binary frame from the browser goes to the server as it came, and
// each record the server writes goes out as one binary frame.
//
//   browser <--HTTP(S), WebSocket--> pump thread <--records, socket pair--> the connection's
//   threads
//
// A text frame, a message larger than a record, a message in too many
// fragments or an Origin not allowed ends the connection before or without
// the server hearing more of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

class TlsContext;

struct WebPumpConfig {
  // When set, every connection is HTTPS (and /ws WSS) with this context's
  // certificate as it is when the connection comes; nothing else is spoken.
  TlsContext* tls = nullptr;
  // Origins allowed to open /ws ("http://host:port"); empty: only the page's
  // own, "http://" (with tls: "https://") and the request's Host.
  std::vector<std::string> origins;
  // Called on the pump thread once the upgrade is done; owns plainEnd from
  // then on, as the accept loop owns an accepted socket.
  std::function<void(SOCKET plainEnd, in_addr peer)> handover;
  int requestTimeoutMs = 10000;  // for each HTTP request and the upgrade
};

// Starts the pump thread for an accepted TCP socket, which it then owns.
// False when the thread could not be made; the socket is closed then.
// config must outlive every pump.
bool StartWebPump(const WebPumpConfig& config, SOCKET tcp, in_addr peer);
