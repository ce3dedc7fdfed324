// DatabaseLease: one connection of the process's database pool, held for the
// life of the scope. The pool has db_connections connections, each with its
// own lock, reconnect and time-outs; a lease takes a free one, or waits for
// one when all are in use. With one connection (the default) every lease
// waits for databaseLock, as a single shared connection always did.
//
// Hold a lease from making the Query until its result has been read, and
// take nothing else from the database while holding it: a thread holds at
// most one connection. Lock order: a connection's lock, then sessionLock.
#pragma once

#include <mysql++/mysql++.h>

#include "platform/mutex_handle.h"

class DatabaseLease {
 public:
  DatabaseLease();
  ~DatabaseLease();
  DatabaseLease(const DatabaseLease&) = delete;
  DatabaseLease& operator=(const DatabaseLease&) = delete;

  mysqlpp::Connection& connection() { return *connection_; }

 private:
  MutexHandle* lock_;
  mysqlpp::Connection* connection_;
};
