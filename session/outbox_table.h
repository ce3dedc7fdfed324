// OutboxTable: which connection's Outbox belongs to which socket. Guarded by
// sessionLock, like the SessionTable, and changed together with it: a
// connection's outbox leaves in the same hold as its session, before its
// socket is closed, so a sender that finds a session under sessionLock hands
// the message to that very connection and never to a later one that was given
// the same socket number.
#pragma once

#include <map>

#include "platform/win32.h"
#include "session/outbox.h"
#include "session/session_table.h"

class OutboxTable {
 public:
  void Register(SOCKET socket, Outbox* outbox) REQUIRES(sessionLock);
  void Unregister(SOCKET socket) REQUIRES(sessionLock);
  // The outbox of socket, or null; valid while sessionLock is held.
  Outbox* Find(SOCKET socket) const REQUIRES_SHARED(sessionLock);

 private:
  std::map<SOCKET, Outbox*> outboxes_ GUARDED_BY(sessionLock);
};

extern OutboxTable outboxTable;
