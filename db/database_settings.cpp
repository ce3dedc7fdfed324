#include "db/database_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
// Windows' C runtime: its descriptors are not inherited by programs this one
// does not start, and the file is read as bytes, as on POSIX.
#define O_CLOEXEC O_BINARY
#endif

// File format: one `name = value` per line; whitespace around both is
// dropped. A line whose first non-blank character is `#` is a comment. A `#`
// inside a value is part of it (a password may hold one), but a `#` after a
// blank in a value is refused with the line named: it reads like a comment,
// and taking it as part of the value would fail later with no clue why. The
// value may be empty (db_password). A later line for the same name wins. A
// UTF-8 byte-order mark at the start of the text is dropped, as editors may
// write one.

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Every setting, in the order the help and the errors list them: its name
// (the variable is TAV_ and the name in capitals), where it goes, its range
// for a whole number, and its line in --help. Each setting is one of: a text
// (text), a whole number (whole, with its range), or on/off (flag).
struct Setting {
  const char* name;
  std::string DatabaseSettings::*text;
  int DatabaseSettings::*whole;
  bool DatabaseSettings::*flag;
  long lowest;
  long highest;
  const char* help;
};

constexpr Setting Text(const char* name, std::string DatabaseSettings::*text, const char* help) {
  return {name, text, nullptr, nullptr, 0, 0, help};
}
constexpr Setting Whole(const char* name, int DatabaseSettings::*whole, long lowest, long highest,
                        const char* help) {
  return {name, nullptr, whole, nullptr, lowest, highest, help};
}
constexpr Setting Flag(const char* name, bool DatabaseSettings::*flag, const char* help) {
  return {name, nullptr, nullptr, flag, 0, 0, help};
}

using S = DatabaseSettings;
const Setting kSettings[] = {
    Text("db_name", &S::db_name, "the member database (default tavu_db)"),
    Text("db_host", &S::db_host, "host, host:port or a socket path (default localhost)"),
    Text("db_user", &S::db_user, "the database user (default root)"),
    Text("db_password", &S::db_password, "its password (never logged)"),
    // Connection limits against strangers: 0 turns each off.
    Whole("login_timeout", &S::login_timeout, 0, 1000000,
          "seconds from connecting to a log-in (default 30; 0: none)"),
    Whole("max_pending_per_address", &S::max_pending_per_address, 0, 1000000,
          "connections not logged in per address (default 4; 0: no limit)"),
    Whole("login_failures_per_minute", &S::login_failures_per_minute, 0, 1000000,
          "failed log-ins per address before a pause (default 10; 0: no limit)"),
    Whole("max_waiting_per_address", &S::max_waiting_per_address, 0, 1000000,
          "connections of one address waiting for a place (default 64)"),
    Whole("max_waiting", &S::max_waiting, 0, 1000000,
          "connections waiting for a place in all (default 1024; 0: none wait)"),
    Whole("max_handshakes", &S::max_handshakes, 0, 1000000,
          "TLS handshakes at once in all (default 256; 0: no bound)"),
    // Seats
    Whole("max_sessions", &S::max_sessions, 1, 100000,
          "seats: members connected at once (default 10)"),
    Whole("db_connections", &S::db_connections, 1, 64, "database connections (default 1)"),
    // Password checks at once
    Whole("password_checks", &S::password_checks, 1, 1024,
          "password checks at once (default: half the cores, at least 1)"),
    // How long a line may wait for its reader
    Whole("send_timeout", &S::send_timeout, 0, 1000000,
          "seconds a member may take to take a line before being cut off (default 30; 0: never)"),
    // Places of connections not logged in yet
    Whole("max_pending", &S::max_pending, 0, 100000,
          "places of connections not logged in yet (default 0: as many as the seats, at least "
          "16)"),
    // TLS port
    Text("tls_port", &S::tls_port, "the TLS port (default: none)"),
    Text("tls_bind", &S::tls_bind, "its IPv4 address (default: the plain port's)"),
    Text("tls_certificate", &S::tls_certificate, "its certificate chain, a PEM file"),
    Text("tls_key", &S::tls_key, "its private key, a PEM file"),
    // Web port: the page and the records over WebSocket.
    Text("web_port", &S::web_port, "the web port, the page and /ws (default: none)"),
    Text("web_bind", &S::web_bind, "its IPv4 address (default: the plain port's)"),
    Text("web_origins", &S::web_origins,
         "origins allowed to open /ws, separated by commas (default: the page's own)"),
    // Cluster over NATS.
    Text("cluster_url", &S::cluster_url, "NATS URL(s) of the cluster (default: no cluster)"),
    Text("cluster_name", &S::cluster_name, "the cluster's name (default tav)"),
    Text("node_name", &S::node_name, "this node's name (default: host name and port)"),
    Text("cluster_user", &S::cluster_user, "NATS user"),
    Text("cluster_password", &S::cluster_password, "NATS password (never logged)"),
    Text("cluster_token", &S::cluster_token, "NATS token (never logged)"),
    // The operator's view.
    Flag("console", &S::console,
         "on or off: the per-request lines on standard output (default on)"),
    Whole("metrics_port", &S::metrics_port, 0, 65535,
          "port of the Prometheus metrics at /metrics (default 0: none)"),
    Text("metrics_bind", &S::metrics_bind, "their IPv4 address (default 127.0.0.1)"),
    // Protocol additions a client may ask for.
    Whole("presence", &S::presence, 0, 1,
          "1 tells the clients that ask when their friends come and go, 0 not (default 1)"),
    Whole("offline_lines", &S::offline_lines, 0, 100000,
          "lines kept per member who is away, for clients that ask (default 0: none)"),
    Whole("offline_days", &S::offline_days, 1, 3650, "days a kept line is kept (default 7)"),
    // Load balancers
    Text("trusted_proxies", &S::trusted_proxies,
         "load balancers that send a PROXY header first (default: none)"),
    Text("control_socket", &S::control_socket,
         "tav-admin's Unix socket, or off (default: beside the settings file)"),
    Text("notice_sender", &S::notice_sender, "the sender id of tav-admin notice (default server)"),
};

const Setting* FindSetting(const std::string& name) {
  for (const Setting& s : kSettings)
    if (name == s.name) return &s;
  return nullptr;
}

std::string VariableOf(const Setting& setting) {
  std::string variable = "TAV_";
  for (const char* c = setting.name; *c != '\0'; ++c)
    variable += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  return variable;
}

std::string KnownSettings() {
  std::string known;
  for (const Setting& s : kSettings) known += (known.empty() ? "" : ", ") + std::string(s.name);
  return known;
}

// Decimal digits only, in the setting's range.
bool ParseWhole(const std::string& text, const Setting& whole, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long parsed = std::strtol(text.c_str(), nullptr, 10);
  if (parsed < whole.lowest || parsed > whole.highest) return false;
  value = static_cast<int>(parsed);
  return true;
}

std::string WholeProblem(const Setting& whole, const std::string& text) {
  return "'" + std::string(whole.name) + "' must be a whole number from " +
         std::to_string(whole.lowest) + " to " + std::to_string(whole.highest) + ", not '" + text +
         "'";
}

bool ParseFlag(const std::string& text, bool& value) {
  if (text != "on" && text != "off") return false;
  value = text == "on";
  return true;
}

std::string FlagProblem(const Setting& flag, const std::string& text) {
  return "'" + std::string(flag.name) + "' must be on or off, not '" + text + "'";
}

// Sets one setting from text; false with the problem (without the place).
bool Apply(const Setting& setting, const std::string& text, DatabaseSettings& settings,
           std::string& problem) {
  if (setting.whole != nullptr) {
    if (ParseWhole(text, setting, settings.*setting.whole)) return true;
    problem = WholeProblem(setting, text);
    return false;
  }
  if (setting.flag != nullptr) {
    if (ParseFlag(text, settings.*setting.flag)) return true;
    problem = FlagProblem(setting, text);
    return false;
  }
  settings.*setting.text = text;
  return true;
}

}  // namespace

int DefaultPasswordChecks() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores / 2 > 1 ? cores / 2 : 1;
}

bool ParseSettings(const std::string& text, const std::string& source, DatabaseSettings& settings,
                   std::string& error) {
  DatabaseSettings parsed = settings;
  static const char kByteOrderMark[] = "\xEF\xBB\xBF";
  std::istringstream lines(text.compare(0, 3, kByteOrderMark) == 0 ? text.substr(3) : text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::string where = source + ":" + std::to_string(number) + ": ";
    const size_t equals = trimmed.find('=');
    // The line is not echoed: it may be a password typed without its name.
    if (equals == std::string::npos) {
      error = where + "expected `name = value`";
      return false;
    }
    const std::string name = Trim(trimmed.substr(0, equals));
    const std::string text = Trim(trimmed.substr(equals + 1));
    for (size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash + 1)) {
      if (hash > 0 && (text[hash - 1] == ' ' || text[hash - 1] == '\t')) {
        error = where + "a '#' after a blank in the value of " + name +
                " (comments go on a line of their own; a password holding ' #' goes in "
                "TAV_DB_PASSWORD)";
        return false;
      }
    }
    const Setting* setting = FindSetting(name);
    if (setting == nullptr) {
      error = where + "unknown setting '" + name + "' (known: " + KnownSettings() + ")";
      return false;
    }
    std::string problem;
    if (!Apply(*setting, text, parsed, problem)) {
      error = where + problem;
      return false;
    }
  }
  settings = parsed;
  return true;
}

bool LoadSettingsFile(const std::string& path, DatabaseSettings& settings, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  std::string text;
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  if (ok && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    ok = false;
  }
  char buffer[4096];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  const int readErrno = errno;
  close(fd);
  if (!ok) {
    error = path + ": cannot read: " + std::strerror(readErrno);
    return false;
  }
  return ParseSettings(text, path, settings, error);
}

void ApplySettingsEnvironment(DatabaseSettings& settings) {
  for (const Setting& setting : kSettings) {
    if (setting.text == nullptr) continue;
    const char* value = std::getenv(VariableOf(setting).c_str());
    if (value != nullptr) settings.*setting.text = value;
  }
}

bool ApplyLimitsEnvironment(DatabaseSettings& settings, std::string& error) {
  for (const Setting& setting : kSettings) {
    if (setting.text != nullptr) continue;
    const std::string variable = VariableOf(setting);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) continue;
    std::string problem;
    if (!Apply(setting, value, settings, problem)) {
      error = variable + ": " + problem;
      return false;
    }
  }
  return true;
}

std::string SettingsHelp() {
  std::string help;
  for (const Setting& setting : kSettings) {
    std::string name = "  " + std::string(setting.name);
    name.resize(name.size() < 28 ? 28 : name.size() + 1, ' ');
    help += name + setting.help + "\n";
  }
  return help;
}

std::string DifferingSettings(const DatabaseSettings& a, const DatabaseSettings& b) {
  std::string names;
  for (const Setting& setting : kSettings) {
    const bool differs = setting.text    ? a.*setting.text != b.*setting.text
                         : setting.whole ? a.*setting.whole != b.*setting.whole
                                         : a.*setting.flag != b.*setting.flag;
    if (differs) names += (names.empty() ? "" : ", ") + std::string(setting.name);
  }
  return names;
}

std::string ControlSocketPath(const DatabaseSettings& settings, const std::string& configPath) {
  if (settings.control_socket == "off") return std::string();
  if (!settings.control_socket.empty()) return settings.control_socket;
  if (configPath.empty()) return std::string();
  // A settings file under /etc/ is a system installation's, whose server runs
  // under the unit with the runtime directory /run/tav.
  if (configPath.compare(0, 5, "/etc/") == 0) return "/run/tav/control";
  const size_t slash = configPath.find_last_of('/');
  return (slash == std::string::npos ? std::string() : configPath.substr(0, slash + 1)) +
         "tav-control";
}

bool ApplySettingsEnvironment(DatabaseSettings& settings, std::string& error) {
  ApplySettingsEnvironment(settings);
  return ApplyLimitsEnvironment(settings, error);
}
