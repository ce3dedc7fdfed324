// tav-server: start-up and the accept loop.
#if defined(_WIN32)
#include <winsock2.h>
// after winsock2.h, which it needs
#include <mstcpip.h>
#else
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#endif
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cluster/cluster_node.h"
#include "db/database.h"
#include "db/database_settings.h"
#include "db/member_store.h"
#include "platform/console.h"
#include "platform/console_lines.h"
#include "platform/mutex_handle.h"
#include "platform/win32.h"
#include "protocol/tav_protocol.h"
#include "proxy/address_ranges.h"
#include "server/accept_errors.h"
#include "server/connection.h"
#include "server/fatal_error.h"
#include "server/proxy_intake.h"
#include "session/login_failure_limiter.h"
#include "session/pending_limiter.h"
#include "session/session_table.h"
#if !defined(TAV_NO_TLS)
#include "tls/handshake_failure_log.h"
#include "tls/tls_context.h"
#include "tls/tls_pump.h"
#endif

#ifndef TAV_VERSION
#define TAV_VERSION "0"
#endif

namespace {

constexpr int kDefaultPort = 1000;
// Five waiting connections for ten seats, as the server always had; more
// seats, a longer queue (the kernel caps it at net.core.somaxconn).
constexpr int kListenBacklogPerTenSeats = 5;
// Descriptors the process needs besides its clients: standard streams, the
// listener, the database connections and what the libraries open.
#if !defined(_WIN32)
constexpr rlim_t kDescriptorsBesideSeats = 100;
constexpr rlim_t kDescriptorsPerSeat = 2;  // the client's socket, and as much again to spare
#endif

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
    "  --bind ADDRESS  IPv4 address, or a host name of this machine, to listen on\n"
    "                  (default: every interface)\n"
    "  --help, --version\n"
    "A value may also follow an equals sign: --port=10000.\n";

// Exit status 2: the command line or the settings are wrong, and starting
// again will not mend them.
[[noreturn]] void UsageError(const std::string& problem) {
  std::fprintf(stderr, "tav-server: %s (try --help)\n", problem.c_str());
  std::exit(2);
}

// Whether address is one of this machine's: binding it to any free port
// works.
bool IsLocalAddress(in_addr address) {
  const SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET) return false;
  sockaddr_in where;
  std::memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_addr = address;
  const bool local = bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  closesocket(probe);
  return local;
}

// A dotted address as it is, or a host name resolved to the first of its
// IPv4 addresses that belongs to this machine.
in_addr ParseBindAddress(const std::string& text) {
  in_addr address;
  if (inet_pton(AF_INET, text.c_str(), &address) == 1) return address;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = text.empty() ? EAI_NONAME : getaddrinfo(text.c_str(), nullptr, &hints, &found);
  if (error != 0)
    UsageError("--bind '" + text + "' is neither an IPv4 address nor a known host name (" +
               gai_strerror(error) + ")");
  std::string seen;
  bool local = false;
  for (const addrinfo* a = found; a != nullptr && !local; a = a->ai_next) {
    address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    local = IsLocalAddress(address);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    seen += (seen.empty() ? "" : ", ") + std::string(dotted);
  }
  freeaddrinfo(found);
  if (!local)
    UsageError("--bind '" + text + "' resolves to " + seen + ", not an address of this machine");
  return address;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string inlineValue;
    bool hasInlineValue = false;
    const size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      inlineValue = arg.substr(equals + 1);
      arg.resize(equals);
      hasInlineValue = true;
    }
    const auto value = [&]() -> std::string {
      if (hasInlineValue) return inlineValue;
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    const bool takesValue = arg == "--config" || arg == "--port" || arg == "--bind";
    if (hasInlineValue && !takesValue) UsageError(arg + " takes no value");
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("tav-server %s\n", TAV_VERSION);
      std::exit(0);
    } else if (arg == "--config") {
      options.configFile = value();
      if (options.configFile.empty()) UsageError("--config needs a file name");
    } else if (arg == "--port") {
      const std::string text = value();
      const bool digits = !text.empty() && text.size() <= 5 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      const long port = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
      if (port < 1 || port > 65535)
        UsageError("--port needs a number from 1 to 65535, not '" + text + "'");
      options.port = static_cast<int>(port);
    } else if (arg == "--bind") {
      options.bindAddress = ParseBindAddress(value());
    } else {
      UsageError("unknown option '" + arg + "'");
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
  std::string error;
  if (!ApplySettingsEnvironment(settings, error)) {
    std::fprintf(stderr, "tav-server: %s\n", error.c_str());
    std::exit(2);
  }
  return settings;
}

// Takes the whole descriptor allowance (the soft limit up to the hard one)
// and says when even that is short of what maxSessions seats need: members
// past it see their connection refused at accept.
void RaiseDescriptorLimit(int maxSessions) {
#if defined(_WIN32)
  // Sockets are handles there, with no per-process limit to raise.
  (void)maxSessions;
#else
  const rlim_t need =
      kDescriptorsBesideSeats + kDescriptorsPerSeat * static_cast<rlim_t>(maxSessions);
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need)
    std::fprintf(stderr,
                 "tav-server: the descriptor limit is %llu, below the %llu that max_sessions = %d "
                 "needs; raise LimitNOFILE (or ulimit -n)\n",
                 static_cast<unsigned long long>(limit.rlim_cur),
                 static_cast<unsigned long long>(need), maxSessions);
#endif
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
// for the same reason. Each listener's thread keeps its own memory of it.
void ReportTransientAcceptError(int error) {
  thread_local int lastError = 0;
  thread_local time_t lastTime = 0;
  const time_t now = time(nullptr);
  if (error == lastError && now == lastTime) return;
  lastError = error;
  lastTime = now;
  std::fprintf(stderr, "accept() failed: %s; still accepting\n",
               DescribeAcceptError(error).c_str());
}

// A talk message from another node of the cluster, for a member here.
bool DeliverFromCluster(const char* id, const Message& talk) {
  return HandTalkToMember(id, talk, sessionTable);
}

// Joins the cluster when one is set; NATS need not be up yet.
void StartCluster(const DatabaseSettings& settings, int port) {
  if (settings.cluster_url.empty()) return;
  ClusterSettings cluster;
  cluster.url = settings.cluster_url;
  cluster.name = settings.cluster_name;
  cluster.node = settings.node_name;
  if (cluster.node.empty()) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    cluster.node = std::string(host) + ":" + std::to_string(port);
  }
  cluster.user = settings.cluster_user;
  cluster.password = settings.cluster_password;
  cluster.token = settings.cluster_token;
  std::string error;
  if (!clusterNode.Start(cluster, DeliverFromCluster, error)) {
    std::fprintf(stderr, "tav-server: cluster: %s\n", error.c_str());
    std::exit(2);
  }
}

std::string AddressText(const sockaddr_in& address) {
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  return std::string(dotted) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string BindFailureText(int error) {
  switch (error) {
    case EADDRINUSE:
      return "the port is in use (another tav-server, or another program, listens there)";
    case EACCES:
      return "ports below 1024 need root or CAP_NET_BIND_SERVICE (or choose --port 1024 or above)";
    case EADDRNOTAVAIL:
      return "not an address of this machine (see --bind)";
    default:
      return std::strerror(error);
  }
}

// SIGTERM and SIGINT still end the server as they always did; first it says
// so, for the log. Only async-signal-safe calls here.
void SayStoppingAndStop(int signalNumber) {
  static const char kTerm[] = "tav-server: stopping on SIGTERM\n";
  static const char kInt[] = "tav-server: stopping on SIGINT\n";
  const bool term = signalNumber == SIGTERM;
  const ssize_t ignored =
      write(STDERR_FILENO, term ? kTerm : kInt, term ? sizeof kTerm - 1 : sizeof kInt - 1);
  (void)ignored;
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

void ReportStopSignals() {
  std::signal(SIGTERM, SayStoppingAndStop);
  std::signal(SIGINT, SayStoppingAndStop);
}

// Opens a listening TCP socket on address:port; fatal when it cannot, with
// the errors' prefix (empty for the plain port, whose lines are as ever) and
// the reason on standard error.
SOCKET OpenListener(in_addr bindAddress, int port, int backlog, const std::string& prefix) {
  const auto fail = [&prefix](const char* what) { FatalError((prefix + what).c_str()); };
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr = bindAddress;
  address.sin_port = htons(static_cast<uint16_t>(port));
  const std::string where = AddressText(address);
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) {
    std::fprintf(stderr, "tav-server: %scannot open a socket: %s\n", prefix.c_str(),
                 std::strerror(errno));
    fail("socket() error");
  }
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

  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    std::fprintf(stderr, "tav-server: %scannot listen on %s: %s\n", prefix.c_str(), where.c_str(),
                 BindFailureText(errno).c_str());
    fail("bind() error");
  }
  if (listen(listener, backlog) == SOCKET_ERROR) {
    std::fprintf(stderr, "tav-server: %scannot listen on %s: %s\n", prefix.c_str(), where.c_str(),
                 std::strerror(errno));
    fail("listen() error");
  }
  std::fprintf(stderr, "tav-server: %slistening on %s (%d seats)\n", prefix.c_str(), where.c_str(),
               sessionTable.Capacity());
  return listener;
}

// Gives a client a seat and its connection threads. The socket is the
// accepted one, or for the TLS port the server's end of the pump's pair.
// StartConnection applies the per-address limit to the peer's address and
// adds the session.
void AdmitClient(SOCKET client, in_addr peer) { StartConnection(client, peer); }

// Connections from the load balancers of trusted_proxies begin with a PROXY
// header; an intake per port reads it off the accept thread and then
// admits the client under the address it names. Null: none trusted.
ProxyIntake* plainIntake = nullptr;

void AcceptPlainClient(SOCKET client, in_addr peer) {
  if (plainIntake == nullptr || !plainIntake->Intercept(client, peer)) AdmitClient(client, peer);
}

// Accepts clients for ever, handing each to onClient with its address.
[[noreturn]] void AcceptLoop(SOCKET listener, void (*onClient)(SOCKET, in_addr)) {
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
    onClient(client, peer.sin_addr);
  }
}

[[noreturn]] void SettingsError(const std::string& problem) {
  std::fprintf(stderr, "tav-server: %s\n", problem.c_str());
  std::exit(2);
}

#if !defined(TAV_NO_TLS)
// TLS port: what its settings say, checked at start, and the state its
// threads share.
struct TlsPort {
  int port = 0;  // 0: no TLS port
  in_addr bindAddress{};
  SOCKET listener = INVALID_SOCKET;
  TlsContext context;
  HandshakeFailureLog failures;
  TlsPumpConfig pumps;
  PendingLimiter handshakes;  // per address, as many as max_pending_per_address
};
TlsPort* tlsPort = nullptr;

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
  tlsPort->pumps.handshakeEnded = [](in_addr peer) { tlsPort->handshakes.Release(peer.s_addr); };
}

// A handshake in progress holds no seat but a thread for up to its deadline:
// one address may have as many at once as it may have connections not
// logged in. Once it is over, the connection is admitted like any other.
void StartTlsPumpFor(SOCKET client, in_addr peer) {
  bool report = false;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  if (!tlsPort->handshakes.TryAdmit(peer.s_addr, nowMs, &report)) {
    if (report) {
      char address[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer, address, sizeof address);
      std::fprintf(stderr, "TLS port: %s has too many handshakes in progress; closing new ones\n",
                   address);
    }
    closesocket(client);
    return;
  }
  if (!StartTlsPump(tlsPort->pumps, client, peer)) {
    tlsPort->handshakes.Release(peer.s_addr);
    std::fprintf(stderr, "TLS port: no thread for a new connection; closed it\n");
  }
}

// The header precedes the TLS handshake: the pump starts once it is read.
ProxyIntake* tlsIntake = nullptr;

void AcceptTlsClient(SOCKET client, in_addr peer) {
  if (tlsIntake == nullptr || !tlsIntake->Intercept(client, peer)) StartTlsPumpFor(client, peer);
}

DWORD WINAPI TlsAcceptThread(LPVOID) { AcceptLoop(tlsPort->listener, AcceptTlsClient); }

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

#else
// A build without TLS (the Windows one) refuses the TLS settings rather
// than serve in plain text what the operator meant to encrypt.
void ConfigureTlsPort(const DatabaseSettings& settings, const Options&) {
  const std::pair<const char*, const std::string*> named[] = {
      {"tls_port", &settings.tls_port},
      {"tls_bind", &settings.tls_bind},
      {"tls_certificate", &settings.tls_certificate},
      {"tls_key", &settings.tls_key}};
  for (const auto& [name, value] : named)
    if (!value->empty()) SettingsError(std::string(name) + ": TLS is not available in this build");
}
#endif

// Checks trusted_proxies and starts an intake for each port; exit status 2
// with the reason when the setting is wrong or this build cannot serve it.
void ConfigureTrustedProxies(const DatabaseSettings& settings) {
  AddressRanges trusted;
  std::string error;
  if (!AddressRanges::Parse(settings.trusted_proxies, &trusted, &error))
    SettingsError("trusted_proxies: " + error);
  if (trusted.empty()) return;
  plainIntake = new ProxyIntake("", AdmitClient);
  if (!plainIntake->Start(trusted, &error)) SettingsError("trusted_proxies: " + error);
#if !defined(TAV_NO_TLS)
  if (tlsPort == nullptr) return;
  tlsIntake = new ProxyIntake("TLS port: ", StartTlsPumpFor);
  if (!tlsIntake->Start(trusted, &error)) SettingsError("trusted_proxies: " + error);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const DatabaseSettings settings = LoadSettings(options);
  ConfigureTlsPort(settings, options);
  SetDatabaseSettings(settings);
  sessionTable.SetCapacity(settings.max_sessions);
  RaiseDescriptorLimit(settings.max_sessions);
  // The backlog grows with the seats; ten seats keep the classic 5.
  const int backlog = settings.max_sessions <= 10
                          ? kListenBacklogPerTenSeats
                          : settings.max_sessions / 10 * kListenBacklogPerTenSeats;
#if !defined(TAV_NO_TLS)
  if (tlsPort != nullptr) {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  }
#endif
  // After the signal mask: SIGHUP is for the reload thread alone.
  ConfigureTrustedProxies(settings);

  std::string reason;
  if (ConnectDatabase(&reason) == 0) {
    ConsoleWrite(console_lines::Line(console_lines::kDbConnectionFailed));
    std::fprintf(stderr, "tav-server: %s; tav-admin check tests the same settings\n",
                 reason.c_str());
    std::exit(0);
  }
  if (!InitPasswordHashing()) FatalError("sodium_init() error");

  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) FatalError("WSAStartup() error!");

  if (!sessionLock.Create()) FatalError("CreateMutex()SB error");
  StartCluster(settings, options.port);
  if (!pendingLimiter.Created() || !loginFailures.Created()) FatalError("CreateMutex() error");
  pendingLimiter.SetLimit(settings.max_pending_per_address);
#if !defined(TAV_NO_TLS)
  if (tlsPort != nullptr) tlsPort->handshakes.SetLimit(settings.max_pending_per_address);
#endif
  loginFailures.SetLimit(settings.login_failures_per_minute);
  SetLoginTimeout(settings.login_timeout);

  // Before any "listening" line: whoever reads it may signal at once.
  ReportStopSignals();

#if !defined(TAV_NO_TLS)
  // The TLS port opens first: once the plain port listens, both do.
  if (tlsPort != nullptr) {
    tlsPort->listener = OpenListener(tlsPort->bindAddress, tlsPort->port, backlog, "TLS port: ");
    // Both run as long as the server; nobody waits for them.
    const HANDLE reload = CreateThread(nullptr, 0, ReloadThread, nullptr, 0, nullptr);
    if (reload == nullptr) FatalError("TLS reload thread error");
    CloseHandle(reload);
    const HANDLE tlsAccept = CreateThread(nullptr, 0, TlsAcceptThread, nullptr, 0, nullptr);
    if (tlsAccept == nullptr) FatalError("TLS accept thread error");
    CloseHandle(tlsAccept);
  }
#endif
  const SOCKET listener = OpenListener(options.bindAddress, options.port, backlog, "");
  AcceptLoop(listener, AcceptPlainClient);
}
