// Start-up of the operator's metrics: the seat limit and the cluster's state
// for them, and the /metrics endpoint when metrics_port is set. Exit status
// 2 with the reason when metrics_port or metrics_bind cannot be used (a
// build without the exposition refuses metrics_port).
#pragma once

#include "db/database_settings.h"

// Checks metrics_port and metrics_bind, before anything starts: exit status
// 2 with the reason when they cannot be used.
void CheckMetricsSettings(const DatabaseSettings& settings);

// Call on the main thread once the cluster has started, before any
// connection is accepted.
void StartMetrics(const DatabaseSettings& settings);
