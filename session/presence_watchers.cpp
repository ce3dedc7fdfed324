/*
 * Keeps three maps in step under one lock: socket to watcher, friend to sockets and member to
 * sockets. Watch fills them, AddFriend and RemoveFriend adjust every connection of a member, and
 * Drop clears one socket out of all three. WatchersOf finds whom a change concerns, and Untold
 * compares current states with those last told.
 */
#include "session/presence_watchers.h"

void PresenceWatchers::UnlinkLocked(SOCKET socket, const std::string& friendId) {
  const auto it = byFriend_.find(friendId);
  if (it == byFriend_.end()) return;
  it->second.erase(socket);
  // Empty sets are erased, so byFriend_ holds only ids that some socket watches.
  if (it->second.empty()) byFriend_.erase(it);
}

void PresenceWatchers::Watch(SOCKET socket, const std::string& member,
                             const std::vector<std::string>& friends) {
  MutexLock hold(lock_);
  const auto old = bySocket_.find(socket);
  if (old != bySocket_.end()) {
    // The old links must go before the watcher is overwritten below, since only its old friends
    // and member tell where they are.
    for (const auto& entry : old->second.friends) UnlinkLocked(socket, entry.first);
    byMember_[old->second.member].erase(socket);
    if (byMember_[old->second.member].empty()) byMember_.erase(old->second.member);
  }
  Watcher& watcher = bySocket_[socket];
  watcher.member = member;
  watcher.friends.clear();
  for (const std::string& id : friends) {
    // A repeated id adds nothing to the map or the set, so only distinct ids count toward the
    // limit.
    if (watcher.friends.size() >= kMaxFriends) break;
    if (id.empty()) continue;
    watcher.friends.emplace(id, Told::kNothing);
    byFriend_[id].insert(socket);
  }
  byMember_[member].insert(socket);
}

void PresenceWatchers::Drop(SOCKET socket) {
  MutexLock hold(lock_);
  const auto it = bySocket_.find(socket);
  if (it == bySocket_.end()) return;
  for (const auto& entry : it->second.friends) UnlinkLocked(socket, entry.first);
  const auto member = byMember_.find(it->second.member);
  if (member != byMember_.end()) {
    member->second.erase(socket);
    if (member->second.empty()) byMember_.erase(member);
  }
  bySocket_.erase(it);
}

std::vector<SOCKET> PresenceWatchers::AddFriend(const std::string& member,
                                                const std::string& friendId) {
  std::vector<SOCKET> started;
  if (friendId.empty()) return started;
  MutexLock hold(lock_);
  const auto sockets = byMember_.find(member);
  if (sockets == byMember_.end()) return started;
  for (const SOCKET socket : sockets->second) {
    Watcher& watcher = bySocket_[socket];
    // A connection already watching the friend keeps the state it was last told; a full one is
    // passed over.
    if (watcher.friends.count(friendId) != 0 || watcher.friends.size() >= kMaxFriends) continue;
    watcher.friends.emplace(friendId, Told::kNothing);
    byFriend_[friendId].insert(socket);
    started.push_back(socket);
  }
  return started;
}

void PresenceWatchers::RemoveFriend(const std::string& member, const std::string& friendId) {
  MutexLock hold(lock_);
  const auto sockets = byMember_.find(member);
  if (sockets == byMember_.end()) return;
  for (const SOCKET socket : sockets->second) {
    // The told state goes too, so a friend added again starts from kNothing.
    bySocket_[socket].friends.erase(friendId);
    UnlinkLocked(socket, friendId);
  }
}

std::vector<SOCKET> PresenceWatchers::WatchersOf(const std::string& id) const {
  MutexLock hold(lock_);
  const auto it = byFriend_.find(id);
  if (it == byFriend_.end()) return {};
  // A copy, because the sets may change once lock_ is released.
  return std::vector<SOCKET>(it->second.begin(), it->second.end());
}

void PresenceWatchers::Untold(SOCKET socket, const std::vector<std::string>& ids,
                              const std::vector<bool>& online, std::vector<Change>& changes) {
  MutexLock hold(lock_);
  const auto it = bySocket_.find(socket);
  if (it == bySocket_.end()) return;
  for (size_t i = 0; i < ids.size() && i < online.size(); ++i) {
    const auto entry = it->second.friends.find(ids[i]);
    if (entry == it->second.friends.end()) continue;
    const Told now = online[i] ? Told::kOnline : Told::kOffline;
    // A friend last told online who left and came back before this call gives no change. kNothing
    // equals neither state, so the first one is reported even when it is offline.
    if (entry->second == now) continue;
    entry->second = now;
    changes.push_back(Change{ids[i], online[i]});
  }
}
