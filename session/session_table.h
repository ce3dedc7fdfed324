// SessionTable: the one process-wide table of connected clients, at most
// Capacity() (max_sessions), in the order they were added. It does no
// locking of its own: every call is made holding sessionLock (the compiler
// checks it), for that one call: shared for the const ones. Callers get
// copies, never pointers into the table.
//
// Every operation costs the same with ten sessions or a hundred thousand:
// the sessions sit in a list in the order they were added, and two hash
// indexes, by socket and by id, lead to them. An index keeps, per key, the
// sessions holding it in table order (one member may be on several
// connections), so the first added is found first.
//
// Lock order: databaseLock, then sessionLock, then a connection's send lock,
// then its outbox lock; the presence watchers' lock (PresenceWatchers) comes
// after sessionLock and is never held with another. sessionLock is never held while waiting for a
// packetLock or event.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mutex_handle.h"
#include "platform/reader_writer_lock.h"
#include "platform/win32.h"
#include "session/session.h"

// Guards sessionTable and the outbox table; created at start-up. Lookups
// (finding a chat's recipient above all) hold it shared, changes alone.
extern ReaderWriterLock sessionLock;

class SessionTable {
 public:
  // The table a server gets without max_sessions, and the most seats. The
  // table takes as many again for connections not logged in yet.
  static constexpr int kDefaultCapacity = 10;
  static constexpr int kMaxCapacity = 100000;
  static constexpr int kMaxPending = 100000;

  explicit SessionTable(int capacity = kDefaultCapacity);

  // Sets how many sessions the table holds (1 to kMaxCapacity + kMaxPending,
  // clamped).
  // Made once at start-up, on an empty table, before any other thread
  // exists: no lock is needed then.
  void SetCapacity(int capacity) NO_THREAD_SAFETY_ANALYSIS;
  int Capacity() const { return capacity_; }

  // Copies session into the next slot: 1; a full table: 0, nothing changes.
  int Add(const Session& session) REQUIRES(sessionLock);
  // Keyed operations: 2 when found (or done), -2 when not; out is untouched
  // then. Ids match whole, byte for byte (Session::HasId); an empty id
  // matches nothing.
  int FindById(const char* id, Session& out) const REQUIRES_SHARED(sessionLock);
  int FindBySocket(SOCKET socket, Session& out) const REQUIRES_SHARED(sessionLock);
  // The sockets of every session logged in as id, in table order, appended
  // to out (nothing for an empty id).
  void SocketsById(const char* id, std::vector<SOCKET>& out) const REQUIRES_SHARED(sessionLock);
  int UpdateBySocket(SOCKET socket, const Session& session) REQUIRES(sessionLock);
  int RemoveBySocket(SOCKET socket) REQUIRES(sessionLock);
  int Count() const REQUIRES_SHARED(sessionLock);
  // Copies of every session, in table order.
  std::vector<Session> All() const REQUIRES_SHARED(sessionLock);

 private:
  struct Slot {
    Session session;
    uint64_t order;  // rises with every Add: table order
  };
  using SlotList = std::list<Slot>;
  using SlotRef = SlotList::iterator;
  // Per key, the slots holding it, in table order.
  template <typename Key>
  using Index = std::unordered_map<Key, std::vector<SlotRef>>;

  // The id as the table compares it: whole, up to its first NUL, so that
  // ids match byte for byte. Empty for an empty id, which is never indexed.
  static std::string IdKey(const char* id);

  template <typename Key>
  static void Link(Index<Key>& index, const Key& key, SlotRef slot);
  template <typename Key>
  static void Unlink(Index<Key>& index, const Key& key, SlotRef slot);
  template <typename Key>
  static const SlotRef* First(const Index<Key>& index, const Key& key);

  void LinkSlot(SlotRef slot) REQUIRES(sessionLock);
  void UnlinkSlot(SlotRef slot) REQUIRES(sessionLock);
  void RemoveSlot(SlotRef slot) REQUIRES(sessionLock);

  int capacity_;
  uint64_t nextOrder_ GUARDED_BY(sessionLock) = 0;
  SlotList slots_ GUARDED_BY(sessionLock);
  Index<SOCKET> bySocket_ GUARDED_BY(sessionLock);
  Index<std::string> byId_ GUARDED_BY(sessionLock);
};

// Every call on it is made holding sessionLock.
extern SessionTable sessionTable;
