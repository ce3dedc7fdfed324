// PresenceWatchers: which connections of this server want to hear when a
// member comes or goes, indexed both ways: friend id -> the sockets watching
// it (so that a log-in costs a lookup of its watchers, never a scan of the
// sessions), and socket -> what that connection watches, with the state it
// was last told of each friend (so that it is told each change once).
//
// Owned by the LocalRoster, which keeps a socket's entry in step with its
// session and outbox: it goes in the hold of sessionLock that removes them
// (Drop), before the socket can be given to a later connection.
//
// Threads: any; every call takes lock_ for itself. Lock order: sessionLock,
// then lock_; nothing is taken under lock_.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/mutex_handle.h"
#include "platform/win32.h"
#include "session/session_table.h"

class PresenceWatchers {
 public:
  // At most this many friends of one connection are watched (the first in
  // the order they are given).
  static constexpr size_t kMaxFriends = 1000;

  // A change for one connection to be told of.
  struct Change {
    std::string friendId;
    bool online;
  };

  PresenceWatchers() { lock_.Create(); }
  PresenceWatchers(const PresenceWatchers&) = delete;
  PresenceWatchers& operator=(const PresenceWatchers&) = delete;

  // The connection on socket, logged in as member, watches friends from now
  // on (in place of whatever it watched), told of none of them yet.
  void Watch(SOCKET socket, const std::string& member, const std::vector<std::string>& friends)
      EXCLUDES(lock_);
  // The connection watches nothing any more.
  void Drop(SOCKET socket) EXCLUDES(lock_);
  // Every watching connection of member starts (stops) watching friendId;
  // the sockets that start, for the caller to have them told its state.
  std::vector<SOCKET> AddFriend(const std::string& member, const std::string& friendId)
      EXCLUDES(lock_);
  void RemoveFriend(const std::string& member, const std::string& friendId) EXCLUDES(lock_);

  // The sockets watching id.
  std::vector<SOCKET> WatchersOf(const std::string& id) const EXCLUDES(lock_);
  // Of ids and their states now (online, one entry per id), those that the
  // connection on socket watches and was not told last, into changes; they
  // count as told.
  void Untold(SOCKET socket, const std::vector<std::string>& ids, const std::vector<bool>& online,
              std::vector<Change>& changes) EXCLUDES(lock_);

 private:
  enum class Told { kNothing, kOnline, kOffline };
  struct Watcher {
    std::string member;
    std::unordered_map<std::string, Told> friends;
  };

  void UnlinkLocked(SOCKET socket, const std::string& friendId) REQUIRES(lock_);

  mutable MutexHandle lock_ ACQUIRED_AFTER(sessionLock);
  std::unordered_map<std::string, std::unordered_set<SOCKET>> byFriend_ GUARDED_BY(lock_);
  std::unordered_map<SOCKET, Watcher> bySocket_ GUARDED_BY(lock_);
  std::unordered_map<std::string, std::unordered_set<SOCKET>> byMember_ GUARDED_BY(lock_);
};
