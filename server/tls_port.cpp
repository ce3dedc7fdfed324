// The TLS port, in a build with TLS.
#include "server/tls_port.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "metrics/metrics.h"
#include "platform/thread_handle.h"
#include "server/fatal_error.h"
#include "server/listener.h"
#include "server/server_options.h"
#include "session/pending_limiter.h"
#include "session/waiting_room.h"
#include "tls/handshake_failure_log.h"
#include "tls/tls_context.h"
#include "tls/tls_pump.h"

namespace {

// What the TLS port's settings say, checked at start, and the state its
// threads share. Made once, never freed: the threads run until the process
// ends.
struct TlsPort {
  int port = 0;
  in_addr bindAddress{};
  SOCKET listener = INVALID_SOCKET;
  TlsContext context;
  HandshakeFailureLog failures;
  TlsPumpConfig pumps;
  // Handshakes in progress: per address as many as max_pending_per_address,
  // max_handshakes in all; the others wait in the room for a place.
  PendingLimiter handshakes;
  WaitingRoom waiting{handshakes, "TLS port: ", "handshakes waiting"};
  int loginTimeoutSeconds = 0;
  ThreadHandle acceptThread;
};
TlsPort* tlsPort = nullptr;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A handshake in progress holds no seat but a thread for up to its deadline:
// one address may have as many at once as it may have connections not
// logged in, and all together max_handshakes. Once it is over, the
// connection is admitted like any other.
void BeginTlsPump(SOCKET client, in_addr peer, int64_t) {
  if (!StartTlsPump(tlsPort->pumps, client, peer)) {
    tlsPort->waiting.Release(peer.s_addr);
    std::fprintf(stderr, "TLS port: no thread for a new connection; closed it\n");
  }
}

// A handshake over the limits waits, with no thread, for a place or its
// log-in deadline.
void StartTlsPumpFor(SOCKET client, in_addr peer) {
  const int64_t now = NowMs();
  const int timeout = tlsPort->loginTimeoutSeconds;
  const int64_t deadline = timeout > 0 ? now + int64_t{timeout} * 1000 : 0;
  switch (tlsPort->waiting.Enter(client, peer, now, deadline, BeginTlsPump)) {
    case WaitingRoom::Arrival::kStart:
      BeginTlsPump(client, peer, now);
      break;
    case WaitingRoom::Arrival::kClosed:
      metrics::StrangerClosed(metrics::StrangerClose::kPerAddress);
      break;
    case WaitingRoom::Arrival::kWaiting:
      break;
  }
}

DWORD WINAPI TlsAcceptThread(LPVOID) { AcceptLoop(tlsPort->listener, StartTlsPumpFor); }

}  // namespace

void ConfigureTlsPort(const DatabaseSettings& settings, in_addr defaultBind,
                      void (*admit)(SOCKET, in_addr)) {
  if (settings.tls_port.empty()) return;
  tlsPort = new TlsPort;
  char* end = nullptr;
  const long port = std::strtol(settings.tls_port.c_str(), &end, 10);
  if (*end != '\0' || port < 1 || port > 65535)
    SettingsError("tls_port: bad port: " + settings.tls_port);
  tlsPort->port = static_cast<int>(port);
  tlsPort->bindAddress = defaultBind;
  if (!settings.tls_bind.empty() &&
      inet_pton(AF_INET, settings.tls_bind.c_str(), &tlsPort->bindAddress) != 1)
    SettingsError("tls_bind: bad IPv4 address: " + settings.tls_bind);
  if (settings.tls_certificate.empty()) SettingsError("tls_port is set but tls_certificate is not");
  if (settings.tls_key.empty()) SettingsError("tls_port is set but tls_key is not");
  std::string error;
  if (!tlsPort->context.Load(settings.tls_certificate, settings.tls_key, &error))
    SettingsError("TLS port: " + error);
  tlsPort->pumps.context = &tlsPort->context;
  tlsPort->pumps.failures = &tlsPort->failures;
  tlsPort->pumps.handover = admit;
  tlsPort->pumps.handshakeEnded = [](in_addr peer) { tlsPort->waiting.Release(peer.s_addr); };
}

bool TlsPortConfigured() { return tlsPort != nullptr; }

void SetTlsHandshakeLimits(const DatabaseSettings& settings) {
  if (tlsPort == nullptr) return;
  if (!tlsPort->handshakes.Created() || !tlsPort->waiting.Create())
    FatalError("TLS port: CreateMutex() error");
  tlsPort->handshakes.SetLimit(settings.max_pending_per_address);
  tlsPort->handshakes.SetTotalLimit(settings.max_handshakes);
  tlsPort->waiting.SetBounds(settings.max_waiting_per_address, settings.max_waiting);
  tlsPort->loginTimeoutSeconds = settings.login_timeout;
  if (!tlsPort->waiting.StartThread()) FatalError("TLS port: waiting room thread error");
}

void StartTlsPort(int backlog) {
  if (tlsPort == nullptr) return;
  tlsPort->listener = OpenListener(tlsPort->bindAddress, tlsPort->port, backlog, "TLS port: ");
  if (!tlsPort->acceptThread.Start(TlsAcceptThread, nullptr, false))
    FatalError("TLS accept thread error");
}

void ReloadTlsPort(const DatabaseSettings& settings) {
  if (tlsPort == nullptr) return;
  tlsPort->handshakes.SetLimit(settings.max_pending_per_address);
  tlsPort->handshakes.SetTotalLimit(settings.max_handshakes);
  std::string error;
  if (tlsPort->context.Reload(&error)) {
    std::fprintf(stderr, "TLS certificate reloaded\n");
  } else {
    std::fprintf(stderr, "TLS certificate not reloaded, the old one stays: %s\n", error.c_str());
  }
}
