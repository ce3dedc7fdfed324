// The process's one database connection and the lock that lets one statement
// at a time use it. Open it once with ConnectDatabase before any other
// thread exists.
//
// Lock order: databaseLock may be held while taking sessionLock, never the
// reverse.
#pragma once

#include <string>

#include "db/database_settings.h"
#include "platform/mutex_handle.h"
#include "session/session_table.h"

extern MutexHandle databaseLock ACQUIRED_BEFORE(sessionLock);

// Settings used by the next ConnectDatabase.
void SetDatabaseSettings(const DatabaseSettings& settings);
// 1 when connected with db_name selected, 0 otherwise, with *reason (when
// given) saying why in the operator's words. Prints nothing. Also creates
// databaseLock. The connection comes back by itself after the
// database server restarts; a hung server turns into a failed statement
// after a few seconds.
int ConnectDatabase(std::string* reason = nullptr);
