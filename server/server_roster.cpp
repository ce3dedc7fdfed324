#include "server/server_roster.h"

#include "server/cluster_nodes.h"
#include "session/outbox_table.h"
#include "session/session_table.h"

LocalRoster& ServerRoster() {
  static ClusterNodes others(clusterNode);
  static LocalRoster roster(sessionTable, outboxTable, &others);
  return roster;
}
