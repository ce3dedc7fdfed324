// The process's database connections: a pool of db_connections (one by
// default), each used by one statement at a time under its own lock; the
// server runs its statements on them with RunOnDatabase (database_pool.h).
// Open them with ConnectDatabase before any other thread exists.
//
// Lock order: a connection's lock (databaseLock for the first) may be held
// while taking sessionLock, never the reverse. The pool's own threads hold
// it only while a statement runs, and take nothing else meanwhile.
#pragma once

#include <string>

#include "db/database_settings.h"
#include "platform/mutex_handle.h"
#include "session/session_table.h"

// The lock of the pool's first connection, databaseConnection.
extern MutexHandle databaseLock ACQUIRED_BEFORE(sessionLock);

// Settings used by the next ConnectDatabase.
void SetDatabaseSettings(const DatabaseSettings& settings);
// 1 when all db_connections connections are connected with db_name
// selected, 0 otherwise, with *reason (when given) saying why in the
// operator's words. Prints nothing. Also creates their locks. Each
// connection comes back by itself after the database server restarts; a
// hung server turns into a failed statement after a few seconds.
int ConnectDatabase(std::string* reason = nullptr);
