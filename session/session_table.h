// SessionTable: the one process-wide table of connected clients, at most
// kCapacity, in the order they were added. It does no locking of its own:
// every call is made holding sessionLock (the compiler checks it), for that
// one call: shared for the const ones. Callers get copies, never pointers
// into the table.
//
// Lock order: databaseLock, then sessionLock, then a connection's send lock,
// then its outbox lock. sessionLock is never held while waiting for a
// packetLock or event.
#pragma once

#include "platform/mutex_handle.h"
#include "platform/reader_writer_lock.h"
#include "platform/win32.h"
#include "session/session.h"

// Guards sessionTable and the outbox table; created at start-up. Lookups
// (finding a chat's recipient above all) hold it shared, changes alone.
extern ReaderWriterLock sessionLock;

class SessionTable {
 public:
  static constexpr int kCapacity = 10;

  SessionTable() = default;

  // Copies session into the next slot: 1; a full table: 0, nothing changes.
  int Add(const Session& session) REQUIRES(sessionLock);
  // Keyed operations: 2 when found (or done), -2 when not; out is untouched
  // then. Ids match whole, byte for byte (Session::HasId); an empty id
  // matches nothing.
  int FindById(const char* id, Session& out) const REQUIRES_SHARED(sessionLock);
  int FindBySocket(SOCKET socket, Session& out) const REQUIRES_SHARED(sessionLock);
  int UpdateBySocket(SOCKET socket, const Session& session) REQUIRES(sessionLock);
  int RemoveBySocket(SOCKET socket) REQUIRES(sessionLock);
  int RemoveById(const char* id) REQUIRES(sessionLock);
  int Count() const REQUIRES_SHARED(sessionLock);

 private:
  int IndexOfSocket(SOCKET socket) const REQUIRES_SHARED(sessionLock);
  int IndexOfId(const char* id) const REQUIRES_SHARED(sessionLock);
  void RemoveAt(int index) REQUIRES(sessionLock);

  Session slots_[kCapacity] GUARDED_BY(sessionLock);
  int count_ GUARDED_BY(sessionLock) = 0;
};

// Every call on it is made holding sessionLock.
extern SessionTable sessionTable;
