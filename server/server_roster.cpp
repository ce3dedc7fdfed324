/*
 * Joins the session and outbox tables, the cluster nodes and the pending pool through
 * function-local statics.
 */
#include "server/server_roster.h"

#include "server/cluster_nodes.h"
#include "session/outbox_table.h"
#include "session/pending_pool.h"
#include "session/session_table.h"

PendingPool& ServerPendingPool() {
  static PendingPool pool;
  return pool;
}

LocalRoster& ServerRoster() {
  // Comes before roster, which takes its address: statics are destroyed in reverse order.
  static ClusterNodes others(clusterNode);
  static LocalRoster roster(sessionTable, outboxTable, &others, &ServerPendingPool());
  return roster;
}
