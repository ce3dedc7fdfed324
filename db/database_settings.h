// DatabaseSettings: the settings the server and tav-admin are opened with:
// the database's, the connection limits and the TLS port's. Read from a
// configuration file of `name = value` lines (`#` starts a comment line; a
// `#` after a blank in a value is refused), then overridden by TAV_ + the
// name in capitals (TAV_DB_NAME, TAV_DB_HOST, ...). db_host is `host`,
// `host:port` or a Unix socket path.
#pragma once

#include <string>

// Half the cores, at least 1: the default of password_checks.
int DefaultPasswordChecks();

struct DatabaseSettings {
  std::string db_name = "tavu_db";
  std::string db_host = "localhost";
  std::string db_user = "root";
  std::string db_password;

  // Connection limits against strangers: whole numbers, 0 turns each off.
  // TAV_LOGIN_TIMEOUT, TAV_MAX_PENDING_PER_ADDRESS and
  // TAV_LOGIN_FAILURES_PER_MINUTE override them.
  int login_timeout = 30;              // seconds from accept to a log-in
  int max_pending_per_address = 4;     // open connections not logged in
  int login_failures_per_minute = 10;  // failed log-ins before a pause
  // Connections over max_pending_per_address wait for a place rather than
  // being closed, up to these many per address and in all (0: none wait);
  // TLS handshakes likewise, at most max_handshakes at once in all (0: no
  // bound). TAV_MAX_WAITING_PER_ADDRESS, TAV_MAX_WAITING and
  // TAV_MAX_HANDSHAKES override them.
  int max_waiting_per_address = 64;
  int max_waiting = 1024;
  int max_handshakes = 256;

  // TLS port: off while tls_port is empty. tls_bind defaults to the plain
  // port's address; tls_certificate and tls_key are PEM files (the key is
  // never logged).
  std::string tls_port;
  std::string tls_bind;
  std::string tls_certificate;
  std::string tls_key;

  // Web port: off while web_port is empty. web_bind defaults to the plain
  // port's address; web_origins lists the origins a page may open /ws from,
  // separated by commas (empty: the page's own origin only).
  std::string web_port;
  std::string web_bind;
  std::string web_origins;

  // Cluster over NATS (see cluster/cluster_node.h): an empty cluster_url
  // means this server serves its own members alone. node_name empty: the
  // host name and the port. TAV_CLUSTER_URL, TAV_CLUSTER_NAME,
  // TAV_NODE_NAME, TAV_CLUSTER_USER, TAV_CLUSTER_PASSWORD and
  // TAV_CLUSTER_TOKEN override them. The password and token are never logged.
  std::string cluster_url;
  std::string cluster_name = "tav";
  std::string node_name;
  std::string cluster_user;
  std::string cluster_password;
  std::string cluster_token;

  // Load balancers whose connections begin with a PROXY protocol header
  // naming the client (see proxy/proxy_header.h): IPv4 addresses and CIDR
  // ranges, comma-separated; empty: none. TAV_TRUSTED_PROXIES overrides it.
  std::string trusted_proxies;

  // Seats: how many members may be connected at once (max_sessions,
  // TAV_MAX_SESSIONS, 1 to 100,000) and how many database connections serve
  // their log-ins and friend lists (db_connections, TAV_DB_CONNECTIONS, 1 to
  // 64), each with its own lock.
  int max_sessions = 10;
  int db_connections = 1;

  // Password checks that may run at once (password_checks,
  // TAV_PASSWORD_CHECKS, 1 to 1,024); the others wait their turn, each at
  // most login_timeout.
  int password_checks = DefaultPasswordChecks();

  // Seconds a line written to a member may wait for them to take it before
  // their connection is closed (send_timeout, TAV_SEND_TIMEOUT, 0 to
  // 1,000,000; 0: never).
  int send_timeout = 30;

  // Connections not logged in yet take places of their own, apart from the
  // seats (max_pending, TAV_MAX_PENDING, 0 to 100,000; 0: as many as the
  // seats, at least 16); a new one past them closes the one that has waited
  // longest.
  int max_pending = 0;

  // The operator's view: console (on or off, TAV_CONSOLE) turns the
  // per-request lines on standard output on or off; metrics_port
  // (TAV_METRICS_PORT, 0: none) serves the Prometheus metrics at /metrics on
  // metrics_bind (TAV_METRICS_BIND).
  bool console = true;
  int metrics_port = 0;
  std::string metrics_bind = "127.0.0.1";
  // Protocol additions a client may ask for (REQ_FEATURES): presence, 1 to
  // offer it, 0 not (TAV_PRESENCE). A client that never asks sees nothing of
  // them either way.
  int presence = 1;
  // Lines kept for members who are away (TAV_OFFLINE_LINES, 0 to 100,000):
  // a line to a member logged in nowhere in the cluster is kept, at most
  // this many per member, the oldest going first; 0 keeps none and offers
  // nothing. Kept lines older than offline_days (TAV_OFFLINE_DAYS, 1 to
  // 3,650) expire.
  int offline_lines = 0;
  int offline_days = 7;

  // The operator's hand (tav-admin online, kick, notice, status): the path
  // of the server's control socket (TAV_CONTROL_SOCKET; empty: the default
  // that ControlSocketPath gives, "off": none), and the sender id of the
  // operator's notices (TAV_NOTICE_SENDER).
  std::string control_socket;
  std::string notice_sender = "server";
};

// Where the control socket is, for the server and tav-admin alike: the
// control_socket setting; "off": empty (none); unset: /run/tav/control for a
// settings file under /etc/ (the unit's), tav-control beside any other
// settings file, and none without one.
std::string ControlSocketPath(const DatabaseSettings& settings, const std::string& configPath);

// Parses the text of a configuration file into settings (keeping what it
// does not mention). False on the first line that is not a known setting or
// a comment, with error naming source and the line number.
bool ParseSettings(const std::string& text, const std::string& source, DatabaseSettings& settings,
                   std::string& error);
// Reads and parses a file; a file that cannot be read is an error too.
bool LoadSettingsFile(const std::string& path, DatabaseSettings& settings, std::string& error);
// Applies the TAV_* variables of the text settings that are set.
void ApplySettingsEnvironment(DatabaseSettings& settings);
// Applies the variables of the whole-number settings (the connection limits,
// the seats, metrics_port) and of the on/off ones (console) that are set;
// false on the first value that is not valid, with error naming it.
bool ApplyLimitsEnvironment(DatabaseSettings& settings, std::string& error);
// Both of the above.
bool ApplySettingsEnvironment(DatabaseSettings& settings, std::string& error);
// Every setting, one line each ("  name   what it is"), from the same table
// that the file and the environment are read by.
std::string SettingsHelp();
// The names of the settings whose values differ between a and b, in the
// order of the help, separated by ", " (names only: a value may be a
// password).
std::string DifferingSettings(const DatabaseSettings& a, const DatabaseSettings& b);
