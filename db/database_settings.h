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
