// Holds sessionLock for the life of the scope, as the server holds it around
// every call on a session table; tests that set up or read a table by hand
// use it, so the compiler's lock check covers them too. Makes the lock on
// first use.
#pragma once

#include "platform/thread_annotations.h"
#include "session/session_table.h"

class SCOPED_CAPABILITY SessionLockHold {
 public:
  SessionLockHold() ACQUIRE(sessionLock) {
    if (!sessionLock.created()) sessionLock.Create();
    sessionLock.Acquire();
  }
  ~SessionLockHold() RELEASE() { sessionLock.Release(); }
  SessionLockHold(const SessionLockHold&) = delete;
  SessionLockHold& operator=(const SessionLockHold&) = delete;
};
