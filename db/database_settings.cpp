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

std::string* FindSetting(DatabaseSettings& settings, const std::string& name) {
  if (name == "db_name") return &settings.db_name;
  if (name == "db_host") return &settings.db_host;
  if (name == "db_user") return &settings.db_user;
  if (name == "db_password") return &settings.db_password;
  // TLS port
  if (name == "tls_port") return &settings.tls_port;
  if (name == "tls_bind") return &settings.tls_bind;
  if (name == "tls_certificate") return &settings.tls_certificate;
  if (name == "tls_key") return &settings.tls_key;
  // Cluster over NATS.
  if (name == "cluster_url") return &settings.cluster_url;
  if (name == "cluster_name") return &settings.cluster_name;
  if (name == "node_name") return &settings.node_name;
  if (name == "cluster_user") return &settings.cluster_user;
  if (name == "cluster_password") return &settings.cluster_password;
  if (name == "cluster_token") return &settings.cluster_token;
  return nullptr;
}

// Whole-number settings, each with its range: the connection limits (0
// turns one off) and the seats.
struct WholeSetting {
  const char* name;
  const char* variable;
  int DatabaseSettings::*setting;
  long lowest;
  long highest;
};
const WholeSetting kWholeSettings[] = {
    {"login_timeout", "TAV_LOGIN_TIMEOUT", &DatabaseSettings::login_timeout, 0, 1000000},
    {"max_pending_per_address", "TAV_MAX_PENDING_PER_ADDRESS",
     &DatabaseSettings::max_pending_per_address, 0, 1000000},
    {"login_failures_per_minute", "TAV_LOGIN_FAILURES_PER_MINUTE",
     &DatabaseSettings::login_failures_per_minute, 0, 1000000},
    // Seats
    {"max_sessions", "TAV_MAX_SESSIONS", &DatabaseSettings::max_sessions, 1, 100000},
    {"db_connections", "TAV_DB_CONNECTIONS", &DatabaseSettings::db_connections, 1, 64},
    // Password checks at once
    {"password_checks", "TAV_PASSWORD_CHECKS", &DatabaseSettings::password_checks, 1, 1024},
    // How long a line may wait for its reader
    {"send_timeout", "TAV_SEND_TIMEOUT", &DatabaseSettings::send_timeout, 0, 1000000},
    // Places of connections not logged in yet
    {"max_pending", "TAV_MAX_PENDING", &DatabaseSettings::max_pending, 0, 100000},
};

const WholeSetting* FindWholeSetting(const std::string& name) {
  for (const WholeSetting& w : kWholeSettings)
    if (name == w.name) return &w;
  return nullptr;
}

// Decimal digits only, in the setting's range.
bool ParseWhole(const std::string& text, const WholeSetting& whole, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long parsed = std::strtol(text.c_str(), nullptr, 10);
  if (parsed < whole.lowest || parsed > whole.highest) return false;
  value = static_cast<int>(parsed);
  return true;
}

std::string WholeProblem(const WholeSetting& whole, const std::string& text) {
  return "'" + std::string(whole.name) + "' must be a whole number from " +
         std::to_string(whole.lowest) + " to " + std::to_string(whole.highest) + ", not '" + text +
         "'";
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
    if (const WholeSetting* whole = FindWholeSetting(name)) {
      if (!ParseWhole(text, *whole, parsed.*whole->setting)) {
        error = where + WholeProblem(*whole, text);
        return false;
      }
      continue;
    }
    std::string* value = FindSetting(parsed, name);
    if (value == nullptr) {
      error = where + "unknown setting '" + name +
              "' (known: db_name, db_host, db_user, db_password, login_timeout, "
              "max_pending_per_address, login_failures_per_minute, max_sessions, db_connections, "
              "password_checks, send_timeout, max_pending, tls_port, tls_bind, tls_certificate, "
              "tls_key, "
              "cluster_url, "
              "cluster_name, node_name, "
              "cluster_user, cluster_password, cluster_token)";
      return false;
    }
    *value = text;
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
  const struct {
    const char* variable;
    std::string DatabaseSettings::*setting;
  } overrides[] = {
      {"TAV_DB_NAME", &DatabaseSettings::db_name},
      {"TAV_DB_HOST", &DatabaseSettings::db_host},
      {"TAV_DB_USER", &DatabaseSettings::db_user},
      {"TAV_DB_PASSWORD", &DatabaseSettings::db_password},
      // TLS port
      {"TAV_TLS_PORT", &DatabaseSettings::tls_port},
      {"TAV_TLS_BIND", &DatabaseSettings::tls_bind},
      {"TAV_TLS_CERTIFICATE", &DatabaseSettings::tls_certificate},
      {"TAV_TLS_KEY", &DatabaseSettings::tls_key},
      // Cluster over NATS.
      {"TAV_CLUSTER_URL", &DatabaseSettings::cluster_url},
      {"TAV_CLUSTER_NAME", &DatabaseSettings::cluster_name},
      {"TAV_NODE_NAME", &DatabaseSettings::node_name},
      {"TAV_CLUSTER_USER", &DatabaseSettings::cluster_user},
      {"TAV_CLUSTER_PASSWORD", &DatabaseSettings::cluster_password},
      {"TAV_CLUSTER_TOKEN", &DatabaseSettings::cluster_token},
  };
  for (const auto& o : overrides) {
    const char* value = std::getenv(o.variable);
    if (value != nullptr) settings.*o.setting = value;
  }
}

bool ApplyLimitsEnvironment(DatabaseSettings& settings, std::string& error) {
  for (const WholeSetting& whole : kWholeSettings) {
    const char* value = std::getenv(whole.variable);
    if (value == nullptr) continue;
    if (!ParseWhole(value, whole, settings.*whole.setting)) {
      error = std::string(whole.variable) + ": " + WholeProblem(whole, value);
      return false;
    }
  }
  return true;
}

bool ApplySettingsEnvironment(DatabaseSettings& settings, std::string& error) {
  ApplySettingsEnvironment(settings);
  return ApplyLimitsEnvironment(settings, error);
}
