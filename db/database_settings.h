// DatabaseSettings: the four settings the database connection is opened
// with. Read from a configuration file of `name = value` lines (`#` starts a
// comment), then overridden by TAV_DB_NAME, TAV_DB_HOST, TAV_DB_USER and
// TAV_DB_PASSWORD. db_host is `host`, `host:port` or a Unix socket path.
#pragma once

#include <string>

struct DatabaseSettings {
  std::string db_name = "tavu_db";
  std::string db_host = "localhost";
  std::string db_user = "root";
  std::string db_password;

  // Seats: how many members may be connected at once (max_sessions,
  // TAV_MAX_SESSIONS, 1 to 100,000) and how many database connections serve
  // their log-ins and friend lists (db_connections, TAV_DB_CONNECTIONS, 1 to
  // 64), each with its own lock.
  int max_sessions = 10;
  int db_connections = 1;
};

// Parses the text of a configuration file into settings (keeping what it
// does not mention). False on the first line that is not a known setting or
// a comment, with error naming source and the line number.
bool ParseSettings(const std::string& text, const std::string& source,
                   DatabaseSettings& settings, std::string& error);
// Reads and parses a file; a file that cannot be read is an error too.
bool LoadSettingsFile(const std::string& path, DatabaseSettings& settings,
                      std::string& error);
// Applies the TAV_DB_* variables that are set.
void ApplySettingsEnvironment(DatabaseSettings& settings);
// Also applies TAV_MAX_SESSIONS and TAV_DB_CONNECTIONS; false on the first
// of those that is no whole number in its range, with error saying which.
bool ApplySettingsEnvironment(DatabaseSettings& settings, std::string& error);
