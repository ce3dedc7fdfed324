#include "db/database_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// File format: one `name = value` per line; whitespace around both is
// dropped. A line whose first non-blank character is `#` is a comment. A `#`
// after a value is part of the value, since a password may hold one. The
// value may be empty (db_password). A later line for the same name wins.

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
  return nullptr;
}

// Seats: the whole-number settings, with their ranges.
struct CountSetting {
  const char* name;
  const char* variable;
  int DatabaseSettings::*setting;
  int lowest;
  int highest;
};
const CountSetting kCountSettings[] = {
    {"max_sessions", "TAV_MAX_SESSIONS", &DatabaseSettings::max_sessions, 1, 100000},
    {"db_connections", "TAV_DB_CONNECTIONS", &DatabaseSettings::db_connections, 1, 64},
};

const CountSetting* FindCountSetting(const std::string& name) {
  for (const CountSetting& c : kCountSettings)
    if (name == c.name) return &c;
  return nullptr;
}

// Decimal digits only, in the setting's range.
bool ParseCount(const std::string& text, const CountSetting& count, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long parsed = std::strtol(text.c_str(), nullptr, 10);
  if (parsed < count.lowest || parsed > count.highest) return false;
  value = static_cast<int>(parsed);
  return true;
}

std::string CountProblem(const CountSetting& count) {
  return std::string(count.name) + " must be a whole number from " + std::to_string(count.lowest) +
         " to " + std::to_string(count.highest);
}

}  // namespace

bool ParseSettings(const std::string& text, const std::string& source,
                   DatabaseSettings& settings, std::string& error) {
  DatabaseSettings parsed = settings;
  std::istringstream lines(text);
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
    if (const CountSetting* count = FindCountSetting(name)) {
      if (!ParseCount(text, *count, parsed.*count->setting)) {
        error = where + CountProblem(*count);
        return false;
      }
      continue;
    }
    std::string* value = FindSetting(parsed, name);
    if (value == nullptr) {
      error = where + "unknown setting '" + name +
              "' (known: db_name, db_host, db_user, db_password, max_sessions, db_connections)";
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
  };
  for (const auto& o : overrides) {
    const char* value = std::getenv(o.variable);
    if (value != nullptr) settings.*o.setting = value;
  }
}

bool ApplySettingsEnvironment(DatabaseSettings& settings, std::string& error) {
  ApplySettingsEnvironment(settings);
  for (const CountSetting& count : kCountSettings) {
    const char* value = std::getenv(count.variable);
    if (value == nullptr) continue;
    if (!ParseCount(value, count, settings.*count.setting)) {
      error = std::string(count.variable) + ": " + CountProblem(count);
      return false;
    }
  }
  return true;
}
