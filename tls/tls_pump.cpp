#include "tls/tls_pump.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "metrics/metrics.h"
#include "platform/socket_handle.h"
#include "platform/socket_relay.h"
#include "platform/thread_handle.h"
#include "tls/handshake_failure_log.h"
#include "tls/tls_context.h"

namespace {

using Clock = std::chrono::steady_clock;

// Enough for OpenSSL's handshake and two record buffers, under the
// sanitizers too.
constexpr size_t kPumpStackBytes = 1024 * 1024;
constexpr size_t kChunk = 16 * 1024;  // one TLS record at most

// What a pump thread is handed: it owns the client's socket from then on.
struct Pump {
  const TlsPumpConfig* config;
  SocketHandle tcp;
  in_addr peer;
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslSession = std::unique_ptr<SSL, SslFree>;

// Ends OpenSSL's state of the thread it was made on, when that thread's
// pump returns by any path.
struct OpenSslThreadEnd {
  OpenSslThreadEnd() = default;
  OpenSslThreadEnd(const OpenSslThreadEnd&) = delete;
  OpenSslThreadEnd& operator=(const OpenSslThreadEnd&) = delete;
  ~OpenSslThreadEnd() { OPENSSL_thread_stop(); }
};

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// Runs the server side of the handshake until done or the deadline. Empty
// on success, else why it failed.
std::string Handshake(SSL* ssl, SOCKET tcp, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) return std::string();
    short events;
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        events = POLLIN;
        break;
      case SSL_ERROR_WANT_WRITE:
        events = POLLOUT;
        break;
      case SSL_ERROR_ZERO_RETURN:
        return "the peer closed the connection";
      case SSL_ERROR_SYSCALL: {
        const std::string reason = OpenSslReason();
        if (!reason.empty()) return reason;
        const std::string socketReason = LastSocketErrorText();
        return !socketReason.empty() ? socketReason : "the peer closed the connection";
      }
      default: {
        const std::string reason = OpenSslReason();
        return reason.empty() ? "protocol error" : reason;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "no complete handshake in time";
    pollfd entry = {tcp, events, 0};
    if (!WaitForSockets(&entry, 1, static_cast<int>(left))) return LastSocketErrorText();
  }
}

// Moves bytes both ways until the peer or the server is done. Each buffer
// holds what one side gave and the other has not taken yet; a side is read
// again only once its buffer is empty, so a slow reader holds the writer
// back (through TCP, or through the socket pair).
void Relay(SSL* ssl, SOCKET tcp, SOCKET plain) {
  std::string toPlain, toTls;
  size_t toPlainAt = 0, toTlsAt = 0;
  bool tlsEnded = false;  // the peer sent close_notify: nothing more comes
  bool plainHalfClosed = false;
  char chunk[kChunk];
  for (;;) {
    short tcpEvents = 0, plainEvents = 0;
    bool progress = false;

    if (toPlainAt == toPlain.size() && !tlsEnded) {
      ERR_clear_error();
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n > 0) {
        toPlain.assign(chunk, static_cast<size_t>(n));
        toPlainAt = 0;
        progress = true;
      } else {
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_READ) {
          tcpEvents |= POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
          tcpEvents |= POLLOUT;
        } else if (error == SSL_ERROR_ZERO_RETURN) {
          tlsEnded = true;
          progress = true;
        } else {
          return;  // the peer went away or broke the protocol
        }
      }
    }
    if (toPlainAt < toPlain.size()) {
      const long n = SendSome(plain, toPlain.data() + toPlainAt, toPlain.size() - toPlainAt);
      if (n > 0) {
        toPlainAt += static_cast<size_t>(n);
        progress = true;
      } else if (n == kSocketWouldBlock) {
        plainEvents |= POLLOUT;
      } else if (n == kSocketFailed) {
        return;  // the server closed its end
      }
    }
    if (tlsEnded && toPlainAt == toPlain.size() && !plainHalfClosed) {
      // As with a TCP client that closes: the server reads to the end of
      // the stream, then closes its end, which ends the relay below.
      ShutdownSending(plain);
      plainHalfClosed = true;
    }

    if (toTlsAt == toTls.size()) {
      const long n = ReceiveSome(plain, chunk, sizeof chunk);
      if (n > 0) {
        toTls.assign(chunk, static_cast<size_t>(n));
        toTlsAt = 0;
        progress = true;
      } else if (n == 0) {
        SSL_shutdown(ssl);  // one try at close_notify; the socket closes next
        return;
      } else if (n == kSocketWouldBlock) {
        plainEvents |= POLLIN;
      } else {
        return;
      }
    }
    if (toTlsAt < toTls.size()) {
      ERR_clear_error();
      const int n =
          SSL_write(ssl, toTls.data() + toTlsAt, static_cast<int>(toTls.size() - toTlsAt));
      if (n > 0) {
        toTlsAt += static_cast<size_t>(n);
        progress = true;
      } else {
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) {
          tcpEvents |= POLLOUT;
        } else if (error == SSL_ERROR_WANT_READ) {
          tcpEvents |= POLLIN;
        } else {
          return;
        }
      }
    }

    if (progress) continue;
    pollfd entries[2] = {{tcp, tcpEvents, 0}, {plain, plainEvents, 0}};
    if (!WaitForSockets(entries, 2, -1)) return;
    // A hang-up or error shows in revents without being asked for; the next
    // read or write on that side reports it.
  }
}

DWORD WINAPI PumpThread(LPVOID parameter) {
  // Declared first, so that it runs after the session and sockets are gone.
  const OpenSslThreadEnd threadEnd;
  const std::unique_ptr<Pump> pump(static_cast<Pump*>(parameter));
  const TlsPumpConfig& config = *pump->config;
  const SOCKET tcp = pump->tcp.get();
  const in_addr peer = pump->peer;

  SetSocketNonBlocking(tcp);
  const SslSession ssl(config.context->NewSession());
  std::string failure;
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(tcp)) != 1) {
    failure = "no TLS session could be made";
  } else {
    failure = Handshake(ssl.get(), tcp, config.handshakeTimeoutMs);
  }
  if (config.handshakeEnded) config.handshakeEnded(peer);
  metrics::TlsHandshake(failure.empty());
  SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
  if (failure.empty()) MakeSocketPair(pair, &failure);
  if (!failure.empty()) {
    config.failures->Report(peer, failure);
    return 0;
  }

  // pair[1] is the connection's from here on; pair[0] is this pump's.
  const SocketHandle plain(pair[0]);
  SetSocketNonBlocking(plain.get());
  config.handover(pair[1], peer);
  Relay(ssl.get(), tcp, plain.get());
  return 0;
}

}  // namespace

bool StartTlsPump(const TlsPumpConfig& config, SOCKET tcp, in_addr peer) {
  auto pump = std::make_unique<Pump>(Pump{&config, SocketHandle(tcp), peer});
  ThreadHandle thread;
  // A thread that starts owns the pump; one that does not leaves it here,
  // to close the socket.
  if (!thread.Start(PumpThread, pump.get(), false, kPumpStackBytes)) return false;
  pump.release();
  thread.Detach();  // nobody waits for a pump; it ends with its connection
  return true;
}
