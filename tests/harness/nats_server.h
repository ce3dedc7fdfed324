// NatsServer: the test's own nats-server, on 127.0.0.1 and a free port,
// for servers that form a cluster. The constructor starts it; the
// destructor stops it by its pid. Stop() and Start() take it away and bring
// it back on the same port, for tests of a link that breaks and heals.
// Failures are gtest failures and false results. Start, stop and destroy it
// on the thread that made it (the child dies with that thread).
//
//   NatsServer nats;
//   ASSERT_TRUE(nats.Running());
//   ServerOptions options;
//   options.env = {"TAV_CLUSTER_URL=" + nats.Url(), "TAV_CLUSTER_NAME=t1"};
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct NatsOptions {
  // Port; 0: a free one chosen at construction.
  int port = 0;
  // Client credentials the server demands, when set.
  std::string user;
  std::string password;
  std::string token;
  // As one server of a NATS cluster (see NatsCluster): its route port, the
  // route ports of the others, the cluster's name, and the port of its
  // monitoring page (0: none).
  int routePort = 0;
  std::vector<int> peerRoutePorts;
  std::string clusterName;
  int monitorPort = 0;
};

class NatsServer {
 public:
  explicit NatsServer(NatsOptions options = {});
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // The nats-server program: $TAV_TESTKIT_NATS_SERVER, else the one on PATH
  // or in /usr/sbin (Debian's package puts it there).
  static std::string BinaryPath();

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  int Port() const { return options_.port; }
  // The routes to other servers it has now, from its monitoring page; -1
  // without one or when it does not answer.
  int RouteCount() const;
  std::string Url() const;

  // SIGTERM, then SIGKILL after a bound; true when it has ended.
  bool Stop();
  // Starts it again on the same port and waits until it takes connections.
  bool Start();

 private:
  NatsOptions options_;
  pid_t pid_ = -1;
};
