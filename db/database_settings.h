// DatabaseSettings: the settings the database connection is opened with,
// and those of the TLS port. Read from a configuration file of `name = value` lines (`#` starts a
// comment), then overridden by TAV_DB_NAME, TAV_DB_HOST, TAV_DB_USER and
// TAV_DB_PASSWORD (and TAV_ + the name in capitals for the others). db_host
// is `host`, `host:port` or a Unix socket path.
#pragma once

#include <string>

struct DatabaseSettings {
  std::string db_name = "tavu_db";
  std::string db_host = "localhost";
  std::string db_user = "root";
  std::string db_password;

  // TLS port: off while tls_port is empty. tls_bind defaults to the plain
  // port's address; tls_certificate and tls_key are PEM files (the key is
  // never logged).
  std::string tls_port;
  std::string tls_bind;
  std::string tls_certificate;
  std::string tls_key;
};

// Parses the text of a configuration file into settings (keeping what it
// does not mention). False on the first line that is not a known setting or
// a comment, with error naming source and the line number.
bool ParseSettings(const std::string& text, const std::string& source,
                   DatabaseSettings& settings, std::string& error);
// Reads and parses a file; a file that cannot be read is an error too.
bool LoadSettingsFile(const std::string& path, DatabaseSettings& settings,
                      std::string& error);
// Applies the TAV_* variables that are set.
void ApplySettingsEnvironment(DatabaseSettings& settings);
