// SessionTable: the one process-wide table of connected clients, at most
// kCapacity, in the order they were added. It does no locking of its own:
// every call on the shared table is made holding sessionLock, for that one
// call. Callers get copies, never pointers into the table.
//
// Lock order: databaseLock, then sessionLock, then a connection's outbox
// lock. sessionLock is never held while waiting for a packetLock or event.
#pragma once

#include "platform/mutex_handle.h"
#include "platform/win32.h"
#include "session/session.h"

class SessionTable {
 public:
  static constexpr int kCapacity = 10;

  SessionTable() = default;

  // Copies session into the next slot: 1; a full table: 0, nothing changes.
  int Add(const Session& session);
  // Keyed operations: 2 when found (or done), -2 when not; out is untouched
  // then. Ids match whole, byte for byte (Session::HasId); an empty id
  // matches nothing.
  int FindById(const char* id, Session& out) const;
  int FindBySocket(SOCKET socket, Session& out) const;
  int UpdateBySocket(SOCKET socket, const Session& session);
  int RemoveBySocket(SOCKET socket);
  int RemoveById(const char* id);
  int Count() const;

 private:
  int IndexOfSocket(SOCKET socket) const;
  int IndexOfId(const char* id) const;
  void RemoveAt(int index);

  Session slots_[kCapacity];
  int count_ = 0;
};

// Guards sessionTable and the outbox table; created at start-up.
extern MutexHandle sessionLock;
// Every call on it is made holding sessionLock.
extern SessionTable sessionTable;
