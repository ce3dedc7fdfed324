// tav-server: start-up and the accept loop.
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/database.h"
#include "db/database_settings.h"
#include "db/member_store.h"
#include "platform/console.h"
#include "platform/mutex_handle.h"
#include "platform/win32.h"
#include "server/accept_errors.h"
#include "server/connection.h"
#include "server/fatal_error.h"
#include "session/session.h"
#include "session/session_table.h"
#include "tls/handshake_failure_log.h"
#include "tls/tls_context.h"
#include "tls/tls_pump.h"

#ifndef TAV_VERSION
#define TAV_VERSION "0"
#endif

namespace {

constexpr int kDefaultPort = 1000;
constexpr int kListenBacklog = 5;

struct Options {
  std::string configFile;
  int port = kDefaultPort;
  in_addr bindAddress{htonl(INADDR_ANY)};
};

const char kUsage[] =
    "usage: tav-server [--config FILE] [--port N] [--bind ADDRESS]\n"
    "\n"
    "  --config FILE   database settings (db_name, db_host, db_user, db_password),\n"
    "                  one `name = value` per line; TAV_DB_NAME, TAV_DB_HOST,\n"
    "                  TAV_DB_USER and TAV_DB_PASSWORD override them\n"
    "  --port N        TCP port to listen on (default 1000, which needs root or\n"
    "                  CAP_NET_BIND_SERVICE)\n"
    "  --bind ADDRESS  IPv4 address to listen on (default: every interface)\n"
    "  --help, --version\n";

[[noreturn]] void UsageError(const std::string& problem) {
  std::fprintf(stderr, "tav-server: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("tav-server %s\n", TAV_VERSION);
      std::exit(0);
    } else if (arg == "--config") {
      options.configFile = value();
    } else if (arg == "--port") {
      const std::string text = value();
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 1 || port > 65535)
        UsageError("bad port: " + text);
      options.port = static_cast<int>(port);
    } else if (arg == "--bind") {
      const std::string text = value();
      if (inet_pton(AF_INET, text.c_str(), &options.bindAddress) != 1)
        UsageError("bad IPv4 address: " + text);
    } else {
      UsageError("unknown argument: " + arg);
    }
  }
  return options;
}

DatabaseSettings LoadSettings(const Options& options) {
  DatabaseSettings settings;
  if (!options.configFile.empty()) {
    std::string error;
    if (!LoadSettingsFile(options.configFile, settings, error)) {
      std::fprintf(stderr, "tav-server: %s\n", error.c_str());
      std::exit(2);
    }
  }
  ApplySettingsEnvironment(settings);
  return settings;
}

// A client whose network vanished without a close is noticed by its failing
// receive and torn down like any other. Every message is one whole send, so
// nothing is gained by holding small ones back for the peer's acknowledgement.
void ConfigureClientSocket(SOCKET s) {
  const int on = 1, idle = 60, interval = 10, probes = 3;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const unsigned int userTimeoutMs = 30000;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

// Reports a failed accept that the loop lives through, at most once a second
// for the same reason. Each listener's thread keeps its own memory of it.
void ReportTransientAcceptError(int error) {
  thread_local int lastError = 0;
  thread_local time_t lastTime = 0;
  const time_t now = time(nullptr);
  if (error == lastError && now == lastTime) return;
  lastError = error;
  lastTime = now;
  std::fprintf(stderr, "accept() failed: %s; still accepting\n", std::strerror(error));
}

// Opens a listening TCP socket on address:port; fatal when it cannot, with
// the errors' prefix (empty for the plain port, whose lines are as ever).
SOCKET OpenListener(in_addr bindAddress, int port, const std::string& prefix) {
  const auto fail = [&prefix](const char* what) { FatalError((prefix + what).c_str()); };
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) fail("socket() error");
  // A restarted server may bind while old connections linger in TIME_WAIT;
  // a second listener on the port is still refused.
  const int reuse = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr = bindAddress;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
    fail("bind() error");
  if (listen(listener, kListenBacklog) == SOCKET_ERROR) fail("listen() error");
  return listener;
}

// Gives a client a seat and its connection threads. The socket is the
// accepted one, or for the TLS port the server's end of the pump's pair.
void AdmitClient(SOCKET client, in_addr /*peer*/) {
  Session session;
  session.socket = client;
  {
    MutexLock hold(sessionLock);
    sessionTable.Add(session);  // a full table leaves the client without a session
  }
  StartConnection(client);
}

// Accepts clients for ever, handing each to onClient with its address.
[[noreturn]] void AcceptLoop(SOCKET listener, void (*onClient)(SOCKET, in_addr)) {
  for (;;) {
    sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    const SOCKET client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (client == INVALID_SOCKET) {
      const int error = errno;
      switch (ClassifyAcceptError(error)) {
        case AcceptFailure::kFatal:
          FatalError("accept() error");
        case AcceptFailure::kPauseThenRetry: {
          ReportTransientAcceptError(error);
          const timespec pause{0, 100 * 1000 * 1000};
          nanosleep(&pause, nullptr);
          continue;
        }
        case AcceptFailure::kRetry:
          ReportTransientAcceptError(error);
          continue;
      }
    }
    ConfigureClientSocket(client);
    onClient(client, peer.sin_addr);
  }
}

// TLS port: what its settings say, checked at start, and the state its
// threads share.
struct TlsPort {
  int port = 0;  // 0: no TLS port
  in_addr bindAddress{};
  SOCKET listener = INVALID_SOCKET;
  TlsContext context;
  HandshakeFailureLog failures;
  TlsPumpConfig pumps;
};
TlsPort* tlsPort = nullptr;

[[noreturn]] void SettingsError(const std::string& problem) {
  std::fprintf(stderr, "tav-server: %s\n", problem.c_str());
  std::exit(2);
}

// Checks the TLS settings and loads the certificate and key; exit status 2
// with the reason when they are not usable. Nothing when tls_port is unset.
void ConfigureTlsPort(const DatabaseSettings& settings, const Options& options) {
  if (settings.tls_port.empty()) return;
  tlsPort = new TlsPort;
  char* end = nullptr;
  const long port = std::strtol(settings.tls_port.c_str(), &end, 10);
  if (*end != '\0' || port < 1 || port > 65535)
    SettingsError("tls_port: bad port: " + settings.tls_port);
  tlsPort->port = static_cast<int>(port);
  tlsPort->bindAddress = options.bindAddress;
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
  tlsPort->pumps.handover = AdmitClient;
}

void StartTlsPumpFor(SOCKET client, in_addr peer) {
  if (!StartTlsPump(tlsPort->pumps, client, peer))
    std::fprintf(stderr, "TLS port: no thread for a new connection; closed it\n");
}

DWORD WINAPI TlsAcceptThread(LPVOID) { AcceptLoop(tlsPort->listener, StartTlsPumpFor); }

// SIGHUP reloads the TLS certificate and key for the connections that come
// after; a reload that fails keeps the old ones. SIGHUP is blocked in every
// thread (the mask is set before any starts) and taken here alone.
DWORD WINAPI ReloadThread(LPVOID) {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  for (;;) {
    int signalNumber = 0;
    if (sigwait(&hangup, &signalNumber) != 0) continue;
    std::string error;
    if (tlsPort->context.Reload(&error)) {
      std::fprintf(stderr, "TLS certificate reloaded\n");
    } else {
      std::fprintf(stderr, "TLS certificate not reloaded, the old one stays: %s\n", error.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const DatabaseSettings settings = LoadSettings(options);
  ConfigureTlsPort(settings, options);
  SetDatabaseSettings(settings);
  if (tlsPort != nullptr) {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  }

  if (ConnectDatabase() == 0) {
    ConsoleWrite("DB Connection failed!\n");
    std::exit(0);
  }
  if (!InitPasswordHashing()) FatalError("sodium_init() error");

  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) FatalError("WSAStartup() error!");

  if (!sessionLock.Create()) FatalError("CreateMutex()SB error");

  // The TLS port opens first: once the plain port listens, both do.
  if (tlsPort != nullptr) {
    tlsPort->listener = OpenListener(tlsPort->bindAddress, tlsPort->port, "TLS port: ");
    // Both run as long as the server; nobody waits for them.
    const HANDLE reload = CreateThread(nullptr, 0, ReloadThread, nullptr, 0, nullptr);
    if (reload == nullptr) FatalError("TLS reload thread error");
    CloseHandle(reload);
    const HANDLE tlsAccept = CreateThread(nullptr, 0, TlsAcceptThread, nullptr, 0, nullptr);
    if (tlsAccept == nullptr) FatalError("TLS accept thread error");
    CloseHandle(tlsAccept);
  }
  const SOCKET listener = OpenListener(options.bindAddress, options.port, "");
  AcceptLoop(listener, AdmitClient);
}
