#include "server/metrics_start.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cluster/cluster_node.h"
#include "metrics/metrics.h"
#include "platform/win32.h"

void StartMetrics(const DatabaseSettings& settings) {
  metrics::SetSeatLimit(settings.max_sessions);
  metrics::SetClusterProbe([] {
    metrics::ClusterState state;
    state.nodesKnown = static_cast<int>(clusterNode.KnownNodes());
    state.natsConnected = clusterNode.Connected();
    return state;
  });
  if (settings.metrics_port == 0) return;
  std::string error;
  in_addr address;
  if (!metrics::Available()) {
    error = "metrics_port: metrics are not available in this build";
  } else if (inet_pton(AF_INET, settings.metrics_bind.c_str(), &address) != 1) {
    error = "metrics_bind: bad IPv4 address: " + settings.metrics_bind;
  } else if (!metrics::Serve(settings.metrics_bind, settings.metrics_port, &error)) {
    error = "metrics: " + error;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "tav-server: %s\n", error.c_str());
    std::exit(2);
  }
  std::fprintf(stderr, "tav-server: metrics on http://%s:%d/metrics\n",
               settings.metrics_bind.c_str(), settings.metrics_port);
}
