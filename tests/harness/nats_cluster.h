// NatsCluster: the test's own NATS cluster of three nats-servers on
// 127.0.0.1, each routed to the other two, for servers that must outlive
// one of them. The constructor starts them and waits until every route is
// up; Server(i) stops and starts one (see NatsServer), and Routed waits
// until the running ones are routed again. Failures are gtest failures and
// false results; use it on the thread that made it.
//
//   NatsCluster nats;
//   ASSERT_TRUE(nats.Routed());
//   options.env = {"TAV_CLUSTER_URL=" + nats.Urls()};
//   nats.Server(1).Stop();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/nats_server.h"

class NatsCluster {
 public:
  static constexpr int kServers = 3;

  NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  NatsServer& Server(int index) { return *servers_[static_cast<size_t>(index)]; }
  // Every server's URL, comma-separated, as cluster_url takes them.
  std::string Urls() const;
  // Waits (bounded) until each running server has a route to every other
  // running one.
  bool Routed();

 private:
  std::vector<std::unique_ptr<NatsServer>> servers_;
};
