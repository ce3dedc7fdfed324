// SessionTable: the one process-wide table of connected clients, at most
// Capacity() (max_sessions), in the order they were added. It does no
// locking of its own: every call on the shared table is made holding
// sessionLock, for that one call. Callers get copies, never pointers into
// the table.
//
// Every operation costs the same with ten sessions or a hundred thousand:
// the sessions sit in a list in the order they were added, and two hash
// indexes, by socket and by id, lead to them. An index keeps, per key, the
// sessions holding it in table order (one member may be on several
// connections), so the first added is found first.
//
// Lock order: databaseLock, then sessionLock, then a connection's outbox
// lock. sessionLock is never held while waiting for a packetLock or event.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mutex_handle.h"
#include "platform/win32.h"
#include "session/session.h"

class SessionTable {
 public:
  // The table a server gets without max_sessions, and the largest it takes.
  static constexpr int kDefaultCapacity = 10;
  static constexpr int kMaxCapacity = 100000;

  explicit SessionTable(int capacity = kDefaultCapacity);

  // Sets how many sessions the table holds (1 to kMaxCapacity, clamped).
  // Made once at start-up, on an empty table.
  void SetCapacity(int capacity);
  int Capacity() const { return capacity_; }

  // Copies session into the next slot: 1; a full table: 0, nothing changes.
  int Add(const Session& session);
  // Keyed operations: 2 when found (or done), -2 when not; out is untouched
  // then. Ids match on their first three characters; an empty id matches
  // nothing.
  int FindById(const char* id, Session& out) const;
  int FindBySocket(SOCKET socket, Session& out) const;
  int UpdateBySocket(SOCKET socket, const Session& session);
  int RemoveBySocket(SOCKET socket);
  int RemoveById(const char* id);
  int Count() const;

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

  // The id as the table compares it: the characters a stored id can hold,
  // up to the first NUL. Empty for an empty id, which is never indexed.
  static std::string IdKey(const char* id);

  template <typename Key>
  static void Link(Index<Key>& index, const Key& key, SlotRef slot);
  template <typename Key>
  static void Unlink(Index<Key>& index, const Key& key, SlotRef slot);
  template <typename Key>
  static const SlotRef* First(const Index<Key>& index, const Key& key);

  void LinkSlot(SlotRef slot);
  void UnlinkSlot(SlotRef slot);
  void RemoveSlot(SlotRef slot);

  int capacity_;
  uint64_t nextOrder_ = 0;
  SlotList slots_;
  Index<SOCKET> bySocket_;
  Index<std::string> byId_;
};

// Guards sessionTable and the outbox table; created at start-up.
extern MutexHandle sessionLock;
// Every call on it is made holding sessionLock.
extern SessionTable sessionTable;
