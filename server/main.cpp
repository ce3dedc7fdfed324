// tav-server: start-up. The command line and settings (server_options.h),
// then the database, the cluster and the limits; the TLS port (tls_port.h)
// and the plain port (listener.h) open last, and this thread becomes the
// plain port's accept loop.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cluster/cluster_node.h"
#include "db/database.h"
#include "db/database_settings.h"
#include "db/member_store.h"
#include "platform/console.h"
#include "platform/console_lines.h"
#include "platform/thread_pool.h"
#include "platform/win32.h"
#include "protocol/command_codes.h"
#include "requests/dispatch.h"
#include "server/connection.h"
#include "server/control_socket.h"
#include "server/fatal_error.h"
#include "server/listener.h"
#include "server/metrics_start.h"
#include "server/server_options.h"
#include "server/server_roster.h"
#include "server/service.h"
#include "server/settings_reload.h"
#include "server/socket_tuning.h"
#include "server/stop_signals.h"
#include "server/tls_port.h"
#include "server/trusted_proxies.h"
#include "server/web_port.h"
#include "session/login_failure_limiter.h"
#include "session/outbox.h"
#include "session/pending_limiter.h"
#include "session/session_table.h"

namespace {

// A talk message from another node of the cluster, for a member here.
bool DeliverFromCluster(const char* id, const Message& talk) {
  return ServerRoster().DeliverHere(id, talk) == Roster::Handover::kReached;
}

// Members of other nodes came or went: their watchers here look again.
void PresenceFromCluster(const std::vector<std::string>& ids) {
  ServerRoster().PresenceElsewhereChanged(ids);
}

// This server's cluster settings (an empty url for none) and its name in
// the cluster and in the operator's listings.
ClusterSettings ClusterSettingsOf(const DatabaseSettings& settings, int port) {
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
  return cluster;
}

// Joins the cluster when one is set; NATS need not be up yet.
void StartCluster(const DatabaseSettings& settings, int port) {
  if (settings.cluster_url.empty()) return;
  const ClusterSettings cluster = ClusterSettingsOf(settings, port);
  std::string error;
  clusterNode.SetPresenceHandler(PresenceFromCluster);
  if (!clusterNode.Start(cluster, DeliverFromCluster, error)) {
    std::fprintf(stderr, "tav-server: cluster: %s\n", error.c_str());
    std::exit(2);
  }
}

// Gives a client a seat and its connection threads. The socket is the
// accepted one, or for the TLS port the server's end of the pump's pair.
// StartConnection applies the per-address limit to the peer's address (the
// connection waits for a place when its address has none) and adds the
// session.
void AdmitClient(SOCKET client, in_addr peer) { StartConnection(client, peer); }

// The server's start-up; serves for ever once the ports are open.
int Serve(int argc, char** argv) {
  const ServerOptions options = ParseOptions(argc, argv);
  const DatabaseSettings settings = LoadSettings(options);
  SetConsoleEnabled(settings.console);
  ConfigureTlsPort(settings, options.bindAddress, AdmitClient);
  ConfigureWebPort(settings, options.bindAddress, AdmitClient);
  CheckMetricsSettings(settings);
  SetDatabaseSettings(settings);
  SetPasswordCheckLimits(settings.password_checks, settings.login_timeout);
  // The table holds the seats and the places of connections not logged in
  // yet; the seats are logged-in members' alone (PendingPool).
  const int pendingPlaces = PendingPool::PlacesFor(settings.max_sessions, settings.max_pending);
  sessionTable.SetCapacity(settings.max_sessions + pendingPlaces);
  ServerPendingPool().SetLimits(settings.max_sessions, pendingPlaces);
  // A connection's two threads go back to the pool when it ends; as many
  // as two per seat wait there for the next ones, up to a bound that keeps
  // a large server's idle stacks in reason.
  ThreadPool::Process().SetMaxParked(
      static_cast<size_t>(std::min(2 * settings.max_sessions, 2048)));
  RaiseDescriptorLimit(settings.max_sessions);
  // The backlog grows with the seats; ten seats keep the classic 5.
  const int backlog = ListenBacklog(settings.max_sessions);
  // Before any other thread starts: SIGHUP goes to the reload thread alone,
  // SIGTERM and SIGINT to the stopping thread.
  BlockReloadSignal();
  ReportStopSignals();
  // After both masks: the intakes of trusted_proxies start their threads here.
  ConfigureTrustedProxies(settings, AdmitClient, TlsPortConfigured());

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
  SetTlsHandshakeLimits(settings);
  loginFailures.SetLimit(settings.login_failures_per_minute);
  SetLoginTimeout(settings.login_timeout);
  Outbox::SetSendTimeout(settings.send_timeout);
  StartMetrics(settings);
  SetOfferedFeatures((settings.presence != 0 ? FEATURE_PRESENCE : 0) |
                     (settings.offline_lines > 0 ? FEATURE_KEPT_ECHO | FEATURE_KEPT_LINES : 0));
  SetKeptLines(settings.offline_lines, settings.offline_days);
  StartWaitingRoom(settings.max_waiting_per_address, settings.max_waiting);
  StartControlSocket(settings, options.configFile, ClusterSettingsOf(settings, options.port));

  // From here a stop signal takes the control socket away and lets the
  // cluster say goodbye first, so that the other nodes mark this node's
  // members away at once.
  SetBeforeStopping([] {
    RemoveControlSocket();
    clusterNode.Stop();
  });

  // The TLS and web ports open first: once the plain port listens, all do.
  StartTlsPort(backlog, AcceptTlsClient);
  StartWebPort(backlog);
  // One thread takes SIGHUP and reloads what can change, the certificate
  // and key of the TLS and web ports among them.
  std::function<void(const DatabaseSettings&)> reloadTls;
  if (TlsPortConfigured() || WebPortSecure()) {
    reloadTls = [](const DatabaseSettings& fresh) {
      ReloadTlsPort(fresh);
      ReloadWebPort();
    };
  }
  StartSettingsReload(options.configFile, settings, reloadTls);
  const SOCKET listener = OpenListener(options.bindAddress, options.port, backlog, "");
  ReportServiceRunning();
  AcceptLoop(listener, AcceptPlainClient);
}

}  // namespace

int main(int argc, char** argv) { return RunAsAsked(argc, argv, Serve); }
