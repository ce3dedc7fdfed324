/*
 * Starts a fixed set of NATS servers that know each other's route ports and polls them until they
 * are connected. The constructor fills servers_ once, and stopping or restarting a server later
 * leaves its entry in place, so indexes and Urls() stay the same.
 */
#include "tests/harness/nats_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/harness/server_process.h"

namespace {

constexpr std::chrono::seconds kRouteBound{15};

}  // namespace

NatsCluster::NatsCluster() {
  std::vector<int> routePorts;
  // All route ports are picked before the first server starts, because each server's options list
  // the ports of the others.
  for (int i = 0; i < kServers; ++i) routePorts.push_back(ServerProcess::FreePort());
  const std::string name = "tav-test-" + std::to_string(routePorts[0]);
  for (int i = 0; i < kServers; ++i) {
    NatsOptions options;
    options.routePort = routePorts[static_cast<size_t>(i)];
    for (int j = 0; j < kServers; ++j)
      if (j != i) options.peerRoutePorts.push_back(routePorts[static_cast<size_t>(j)]);
    options.clusterName = name;
    options.monitorPort = ServerProcess::FreePort();
    servers_.push_back(std::make_unique<NatsServer>(options));
  }
  Routed();
}

std::string NatsCluster::Urls() const {
  std::string urls;
  for (const auto& server : servers_) urls += (urls.empty() ? "" : ",") + server->Url();
  return urls;
}

bool NatsCluster::Routed() {
  const auto deadline = std::chrono::steady_clock::now() + kRouteBound;
  for (;;) {
    // The running servers are counted anew in each round: with three up each needs 2 routes, with
    // one stopped 1. RouteCount gives -1 when it gets no answer, which keeps even a lone server
    // waiting.
    int running = 0;
    for (const auto& server : servers_) running += server->Running() ? 1 : 0;
    bool all = true;
    for (const auto& server : servers_)
      if (server->Running() && server->RouteCount() < running - 1) all = false;
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the NATS cluster's routes are not all up within " << kRouteBound.count()
                    << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
