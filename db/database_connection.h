// The first MySQL++ connection of the pool, for the operator tool and
// tests; the server runs its statements with RunOnDatabase. Every use
// after start-up holds databaseLock, from making the Query until its result
// has been read; one fresh Query per statement.
#pragma once

#include <mysql++/mysql++.h>

#include "db/database.h"
#include "db/database_settings.h"

// Exceptions on. Allocated once and never destroyed, so that exit() on one
// thread cannot close it under a query running on another.
extern mysqlpp::Connection& databaseConnection GUARDED_BY(databaseLock);

// Sets the connection's options (binary charset, 3 s connect, read and
// write time-outs, and with reconnect, coming back by itself after a server
// restart), then connects and selects settings.db_name. Throws
// mysqlpp::Exception (ConnectionFailed among them) on failure; the message
// never holds the password. Without reconnect a lost connection stays lost,
// which a transaction needs: a silent reconnect would run the rest of it
// outside the transaction.
void OpenDatabaseConnection(mysqlpp::Connection& connection, const DatabaseSettings& settings,
                            bool reconnect = true);
