/*
 * Keeps the sessions in a list and finds them through two hash indexes whose entries are iterators
 * into that list. Adding, updating and removing all go through LinkSlot and UnlinkSlot, which
 * derive the keys from the session itself, so list and indexes change together. A session without
 * an id is linked by socket only, until an update gives it one.
 */
#include "session/session_table.h"

#include <algorithm>
#include <cstring>

ReaderWriterLock sessionLock;
SessionTable sessionTable;

SessionTable::SessionTable(int capacity) : capacity_(kDefaultCapacity) { SetCapacity(capacity); }

void SessionTable::SetCapacity(int capacity) {
  // A capacity of 0 becomes 1. Reserving for the full capacity means later adds cause no rehash.
  capacity_ = std::min(std::max(capacity, 1), kMaxCapacity + kMaxPending);
  bySocket_.reserve(static_cast<size_t>(capacity_));
  byId_.reserve(static_cast<size_t>(capacity_));
}

std::string SessionTable::IdKey(const char* id) { return std::string(id); }

template <typename Key>
void SessionTable::Link(Index<Key>& index, const Key& key, SlotRef slot) {
  std::vector<SlotRef>& holders = index[key];
  // Nearly always the only holder, or the last added; a member's few
  // connections are the most this walks.
  auto at = holders.end();
  while (at != holders.begin() && (*(at - 1))->order > slot->order) --at;
  // Inserting by order keeps table order after a relink: if slot 3 takes an id that slot 7 already
  // holds, it goes in front.
  holders.insert(at, slot);
}

template <typename Key>
void SessionTable::Unlink(Index<Key>& index, const Key& key, SlotRef slot) {
  auto found = index.find(key);
  if (found == index.end()) return;
  std::vector<SlotRef>& holders = found->second;
  // The slot must still be listed under key, since erasing end() is undefined.
  holders.erase(std::find(holders.begin(), holders.end(), slot));
  // No key is left with an empty list, which is why First may call front() on whatever it finds.
  if (holders.empty()) index.erase(found);
}

template <typename Key>
const SessionTable::SlotRef* SessionTable::First(const Index<Key>& index, const Key& key) {
  const auto found = index.find(key);
  return found == index.end() ? nullptr : &found->second.front();
}

void SessionTable::LinkSlot(SlotRef slot) {
  Link(bySocket_, slot->session.socket, slot);
  const std::string id = IdKey(slot->session.id);
  if (!id.empty()) Link(byId_, id, slot);
}

void SessionTable::UnlinkSlot(SlotRef slot) {
  Unlink(bySocket_, slot->session.socket, slot);
  const std::string id = IdKey(slot->session.id);
  if (!id.empty()) Unlink(byId_, id, slot);
}

void SessionTable::RemoveSlot(SlotRef slot) {
  UnlinkSlot(slot);
  slots_.erase(slot);
}

int SessionTable::Add(const Session& session) {
  if (Count() >= capacity_) return 0;
  slots_.push_back(Slot{session, nextOrder_++});
  LinkSlot(std::prev(slots_.end()));
  return 1;
}

int SessionTable::FindById(const char* id, Session& out) const {
  const std::string key = IdKey(id);
  if (key.empty()) return -2;
  const SlotRef* slot = First(byId_, key);
  if (slot == nullptr) return -2;
  out = (*slot)->session;
  return 2;
}

void SessionTable::SocketsById(const char* id, std::vector<SOCKET>& out) const {
  const std::string key = IdKey(id);
  if (key.empty()) return;
  const auto found = byId_.find(key);
  if (found == byId_.end()) return;
  for (const SlotRef& slot : found->second) out.push_back(slot->session.socket);
}

int SessionTable::FindBySocket(SOCKET socket, Session& out) const {
  const SlotRef* slot = First(bySocket_, socket);
  if (slot == nullptr) return -2;
  out = (*slot)->session;
  return 2;
}

int SessionTable::UpdateBySocket(SOCKET socket, const Session& session) {
  const SlotRef* found = First(bySocket_, socket);
  if (found == nullptr) return -2;
  // Copied because found points into the index's own vector, which UnlinkSlot shrinks or destroys.
  const SlotRef slot = *found;
  // Unlinking needs the old socket and id, so it comes before the overwrite; order stays, so the
  // session keeps its place in the table.
  UnlinkSlot(slot);
  slot->session = session;
  LinkSlot(slot);
  return 2;
}

int SessionTable::RemoveBySocket(SOCKET socket) {
  const SlotRef* slot = First(bySocket_, socket);
  if (slot == nullptr) return -2;
  RemoveSlot(*slot);
  return 2;
}

int SessionTable::Count() const { return static_cast<int>(slots_.size()); }

std::vector<Session> SessionTable::All() const {
  std::vector<Session> all;
  all.reserve(slots_.size());
  for (const Slot& slot : slots_) all.push_back(slot.session);
  return all;
}
