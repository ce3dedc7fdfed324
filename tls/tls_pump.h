// The TLS pump: one thread per encrypted connection, the only one that ever
// touches its OpenSSL session. It finishes the handshake within a deadline,
// then makes a socket pair, hands one end to the server as if it were the
// accepted socket (with the real peer's address), and relays bytes between
// the TLS session and the other end until either side closes:
//
//   peer <--TLS/TCP--> pump thread <--plain, socket pair--> the connection's threads
//
// A handshake that fails or runs out of time is closed before the server
// hears of it, so it never holds a session, and is logged (rate-limited).
#pragma once

#include <functional>

#include "platform/win32.h"

class HandshakeFailureLog;
class TlsContext;

struct TlsPumpConfig {
  TlsContext* context = nullptr;
  HandshakeFailureLog* failures = nullptr;
  // Called on the pump thread once the handshake is done; owns plainEnd
  // from then on, as the accept loop owns an accepted socket.
  std::function<void(SOCKET plainEnd, in_addr peer)> handover;
  // Called on the pump thread when the handshake is over, done or failed,
  // before the handover; may be empty.
  std::function<void(in_addr peer)> handshakeEnded;
  int handshakeTimeoutMs = 5000;
};

// Starts the pump thread for an accepted TCP socket, which it then owns.
// False when the thread could not be made; the socket is closed then.
// config must outlive every pump.
bool StartTlsPump(const TlsPumpConfig& config, SOCKET tcp, in_addr peer);
