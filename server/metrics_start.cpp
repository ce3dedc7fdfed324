/*
 * Splits the metrics start-up in two: a check that only tests the settings, and a start that
 * passes on the seat limit and cluster probe, then opens the endpoint. Both end the process
 * through Refuse.
 */
#include "server/metrics_start.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cluster/cluster_node.h"
#include "metrics/metrics.h"
#include "platform/win32.h"

namespace {

[[noreturn]] void Refuse(const std::string& problem) {
  std::fprintf(stderr, "tav-server: %s\n", problem.c_str());
  std::exit(2);
}

}  // namespace

void CheckMetricsSettings(const DatabaseSettings& settings) {
  if (settings.metrics_port == 0) return;
  in_addr address;
  if (!metrics::Available()) Refuse("metrics_port: metrics are not available in this build");
  // Only the result counts, the parsed address is dropped: inet_pton gives 1 for a valid dotted
  // IPv4 address alone.
  if (inet_pton(AF_INET, settings.metrics_bind.c_str(), &address) != 1)
    Refuse("metrics_bind: bad IPv4 address: " + settings.metrics_bind);
}

void StartMetrics(const DatabaseSettings& settings) {
  metrics::SetSeatLimit(settings.max_sessions);
  metrics::SetClusterProbe([] {
    metrics::ClusterState state;
    state.nodesKnown = static_cast<int>(clusterNode.KnownNodes());
    state.natsConnected = clusterNode.Connected();
    return state;
  });
  // Port 0 leaves out just the endpoint; the seat limit and the probe are set by now.
  if (settings.metrics_port == 0) return;
  std::string error;
  if (!metrics::Serve(settings.metrics_bind, settings.metrics_port, &error))
    Refuse("metrics: " + error);
  std::fprintf(stderr, "tav-server: metrics on http://%s:%d/metrics\n",
               settings.metrics_bind.c_str(), settings.metrics_port);
}
