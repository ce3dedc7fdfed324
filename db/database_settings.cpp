#include "db/database_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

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
    std::string* value = FindSetting(parsed, name);
    if (value == nullptr) {
      error = where + "unknown setting '" + name +
              "' (known: db_name, db_host, db_user, db_password)";
      return false;
    }
    *value = Trim(trimmed.substr(equals + 1));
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
