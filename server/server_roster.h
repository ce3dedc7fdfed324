// The server's one roster: the process's session table and outbox table,
// with its cluster node as the other nodes. Made on first use; lives until
// the process ends.
#pragma once

#include "session/local_roster.h"

LocalRoster& ServerRoster();
