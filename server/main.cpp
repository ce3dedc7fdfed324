// tav-server: start-up and the accept loop.
#if defined(_WIN32)
#include <winsock2.h>
// after winsock2.h, which it needs
#include <mstcpip.h>
#else
#include <netinet/tcp.h>
#endif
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

#ifndef TAV_VERSION
#define TAV_VERSION "0"
#endif

namespace {

constexpr int kDefaultPort = 1000;
constexpr int kListenBacklog = 5;

struct Options {
  std::string configFile;
  int port = kDefaultPort;
  in_addr bindAddress = [] {
    in_addr any;  // a struct here, a union on Windows
    any.s_addr = htonl(INADDR_ANY);
    return any;
  }();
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
  const char* const onValue = reinterpret_cast<const char*>(&on);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, onValue, sizeof on);
  const unsigned int userTimeoutMs = 30000;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, onValue, sizeof on);
#if defined(_WIN32)
  // The first probe after idle seconds, then one every interval seconds.
  // The number of probes has no per-socket option before Windows 10 1703:
  // the system sends ten. TCP_MAXRT bounds how long unacknowledged data is
  // retransmitted (whole seconds), as TCP_USER_TIMEOUT does on Linux.
  (void)probes;
  tcp_keepalive keepalive{1, idle * 1000u, interval * 1000u};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
           nullptr);
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
  const DWORD maxRetransmitSeconds = userTimeoutMs / 1000;
  setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxRetransmitSeconds),
             sizeof maxRetransmitSeconds);
#else
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
#endif
}

// Reports a failed accept that the loop lives through, at most once a second
// for the same reason.
void ReportTransientAcceptError(int error) {
  static int lastError = 0;
  static time_t lastTime = 0;
  const time_t now = time(nullptr);
  if (error == lastError && now == lastTime) return;
  lastError = error;
  lastTime = now;
  std::fprintf(stderr, "accept() failed: %s; still accepting\n",
               DescribeAcceptError(error).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  SetDatabaseSettings(LoadSettings(options));

  if (ConnectDatabase() == 0) {
    ConsoleWrite("DB Connection failed!\n");
    std::exit(0);
  }
  if (!InitPasswordHashing()) FatalError("sodium_init() error");

  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) FatalError("WSAStartup() error!");

  if (!sessionLock.Create()) FatalError("CreateMutex()SB error");

  const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) FatalError("socket() error");
  // A restarted server may bind while old connections linger in TIME_WAIT;
  // a second listener on the port is still refused.
  const int reuse = 1;
#if defined(_WIN32)
  // Windows binds over TIME_WAIT anyway; there SO_REUSEADDR would let a
  // second program take over the listening port, which this forbids.
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&reuse),
             sizeof reuse);
#else
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif

  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr = options.bindAddress;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
    FatalError("bind() error");
  if (listen(listener, kListenBacklog) == SOCKET_ERROR) FatalError("listen() error");

  for (;;) {
    sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    const SOCKET client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (client == INVALID_SOCKET) {
      const int error = LastAcceptError();
      switch (ClassifyAcceptError(error)) {
        case AcceptFailure::kFatal:
          FatalError("accept() error");
        case AcceptFailure::kPauseThenRetry: {
          ReportTransientAcceptError(error);
#if defined(_WIN32)
          Sleep(100);
#else
          const timespec pause{0, 100 * 1000 * 1000};
          nanosleep(&pause, nullptr);
#endif
          continue;
        }
        case AcceptFailure::kRetry:
          ReportTransientAcceptError(error);
          continue;
      }
    }
    ConfigureClientSocket(client);

    Session session;
    session.socket = client;
    {
      MutexLock hold(sessionLock);
      sessionTable.Add(session);  // a full table leaves the client without a session
    }
    StartConnection(client);
  }
}
