// The server's one roster: the process's session table and outbox table,
// with its cluster node as the other nodes and its pool of places for
// connections not logged in yet. Made on first use; lives until the process
// ends.
#pragma once

#include "session/local_roster.h"
#include "session/pending_pool.h"

LocalRoster& ServerRoster();
// Its limits are set at start-up, before the first connection.
PendingPool& ServerPendingPool();
