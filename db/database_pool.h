// The server's way to the database: statements run on the pool of
// db_connections connections. Each connection has a thread of its own that
// runs the statements handed to it one after the other, holding that
// connection's lock (databaseLock for the first) while each runs; each
// connection keeps its own reconnect and time-outs.
//
// Why a thread per connection: a connection shared by many threads under a
// lock sits idle from the moment one thread lets it go until the next one
// has woken up to take it, and with many requests waiting that gap cost a
// third of the rate. The connection's own thread takes the next statement
// the moment the last is done, and the waking of the thread that asked
// overlaps the next statement.
#pragma once

#include <functional>

#include <mysql++/mysql++.h>

// Runs statement on a connection of the pool, the least busy one, and waits
// until it has run. True when it returned, false when it threw a
// mysqlpp::Exception (the connection serves on). statement must not run
// anything on the database itself.
bool RunOnDatabase(const std::function<void(mysqlpp::Connection&)>& statement);
