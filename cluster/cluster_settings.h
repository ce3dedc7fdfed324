// ClusterSettings: how a server joins its cluster. An empty url means no
// cluster: the server serves its own members alone.
#pragma once

#include <string>

struct ClusterSettings {
  std::string url;       // NATS server(s), comma-separated: nats://host:4222
  std::string name;      // keeps the subjects of one cluster apart from others'
  std::string node;      // this server's name in the cluster's messages and logs
  std::string user;      // NATS user and password, or
  std::string password;  // (never logged)
  std::string token;     // a NATS token (never logged)
};
