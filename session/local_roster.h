// LocalRoster: the Roster over this server's SessionTable and OutboxTable,
// and the other nodes of its cluster when it has one. Every call takes
// sessionLock itself and lets it go in the same scope; no caller holds it.
// Besides the Roster's operations it keeps a connection's place in the
// tables (Join, Open, Leave), so that a connection's session and outbox come
// and go under the same lock the deliveries take, and the operator's two
// hands on the members of this server: the listing of who is logged in
// (LoggedIn) and ending a member's sessions (EndSessionsOf).
//
// A talk record is handed over in two steps: the recipient's sessions and
// their outboxes are found, and each outbox takes the record or the socket's
// send turn, in one hold of sessionLock; the write, when there is one, comes
// after the hold, and the send turn keeps that connection's socket open
// until it is done (see Outbox). So a record never reaches a later
// connection that was given the same socket number, and a sender never
// waits for a recipient that does not read.
//
// Seats: with a PendingPool, a connection that has not logged in takes a
// place of the pool, not a seat; Join makes room in a full pool by closing
// the connection that has waited longest, and gives no session at all while
// every seat is a logged-in member's (as a full table did before); LogIn
// moves the connection from its place to a seat, or, when the seats were
// all taken meanwhile, removes its session. Without a pool every session is
// a seat, as far as the table has room.
//
// Presence: the connections that watch a member (PresenceWatchers) are
// noted in their outboxes whenever it logs in or leaves here (in the hold
// that changes the session table) or on another node, and each
// connection's processing thread then looks up the states and tells what
// changed (UntoldPresence).
//
// Threads: any. Lock order: sessionLock, then the other nodes' own locks, the
// presence watchers' lock, or a connection's send lock.
#pragma once

#include <ctime>
#include <unordered_map>
#include <vector>

#include "session/logged_in_session.h"
#include "session/outbox.h"
#include "session/outbox_table.h"
#include "session/own_session.h"
#include "session/presence_watchers.h"
#include "session/roster.h"
#include "session/session_table.h"

class OtherNodes;
class PendingPool;

class LocalRoster : public Roster {
 public:
  // others: null for a server without a cluster; pending: null for one
  // whose every session is a seat. Nothing here is owned.
  LocalRoster(SessionTable& sessions, OutboxTable& outboxes, OtherNodes* others,
              PendingPool* pending = nullptr)
      : sessions_(sessions), outboxes_(outboxes), others_(others), pending_(pending) {}
  LocalRoster(const LocalRoster&) = delete;
  LocalRoster& operator=(const LocalRoster&) = delete;

  Presence Locate(const char* id) override EXCLUDES(sessionLock);
  Handover Deliver(const char* id, const Message& talk) override EXCLUDES(sessionLock);
  void DeliverAll(const std::vector<Recipient>& recipients, std::vector<Handover>& handed) override
      EXCLUDES(sessionLock);
  void HandLine(const std::vector<Recipient>& recipients, EventHandle* wake,
                LineHandover& line) override EXCLUDES(sessionLock);
  void OnlineStates(const std::vector<std::string>& ids, std::vector<bool>& online) override
      EXCLUDES(sessionLock);
  bool FindSession(SOCKET socket, Session& out) override EXCLUDES(sessionLock);
  void Update(SOCKET socket, const Session& session) override EXCLUDES(sessionLock);
  bool LogIn(SOCKET socket, const Session& session) override EXCLUDES(sessionLock);
  void WatchFriends(SOCKET socket, const char* member,
                    const std::vector<std::string>& friends) override EXCLUDES(sessionLock);
  void StopWatching(SOCKET socket) override;
  void FriendAdded(const char* member, const char* friendId) override EXCLUDES(sessionLock);
  void FriendDeleted(const char* member, const char* friendId) override;
  std::vector<PresenceChange> UntoldPresence(SOCKET socket,
                                             const std::vector<std::string>& ids) override
      EXCLUDES(sessionLock);

  // Members of other nodes of the cluster (ids) may have come or gone: their
  // watchers here look again. From the cluster's own threads.
  void PresenceElsewhereChanged(const std::vector<std::string>& ids) EXCLUDES(sessionLock);

  // Talk for the sessions of a member on this server only (from another
  // node of the cluster): as Deliver, without trying the other nodes.
  Handover DeliverHere(const char* id, const Message& talk) EXCLUDES(sessionLock);

  // A new connection's session: true when the table had room for it.
  bool Join(const Session& session) EXCLUDES(sessionLock);
  // The same, with own loaded in the same hold (and, with a pending pool,
  // given a place of it; see Seats above): true when the connection has a
  // session. The connection whose place is taken over has its session
  // removed (its own marked gone) and its socket shut down, which ends it;
  // *evicted, when given, is its peer's address then (0 when none was).
  bool Join(const Session& session, OwnSession& own, uint32_t* evicted = nullptr)
      EXCLUDES(sessionLock);
  // The connection on socket is logging in (its log-in request is being
  // answered) or no longer: with a pending pool, it is the last to be made
  // to leave while it is.
  void MarkLoggingIn(SOCKET socket, bool loggingIn) EXCLUDES(sessionLock);
  // The connection on socket takes talk through outbox from now on.
  void Open(SOCKET socket, Outbox* outbox) EXCLUDES(sessionLock);
  // The connection on socket leaves: its session (announced as logged out
  // when it had logged in) and its outbox go in one hold, and own is marked
  // gone in it. The socket must stay open until no sender writes on it any
  // more (Outbox::WaitForSenders).
  void Leave(SOCKET socket, OwnSession& own) EXCLUDES(sessionLock);
  // How many sessions there are now.
  int Count() EXCLUDES(sessionLock);

  // Every logged-in session of this server, in table order.
  std::vector<LoggedInSession> LoggedIn() EXCLUDES(sessionLock);
  // Ends every logged-in session of member id here: each socket is shut
  // down in the hold that finds it (so it is still that connection's),
  // which wakes its receive thread into the usual teardown. How many.
  int EndSessionsOf(const char* id) EXCLUDES(sessionLock);

 private:
  bool OnlineHere(const char* id) const REQUIRES_SHARED(sessionLock);
  // Has the watchers of id here look at its presence again.
  void NoteWatchers(const std::string& id) const REQUIRES_SHARED(sessionLock);

  SessionTable& sessions_;
  OutboxTable& outboxes_;
  OtherNodes* const others_;
  PendingPool* const pending_;
  PresenceWatchers watchers_;
  // When each logged-in connection logged in, by socket.
  std::unordered_map<SOCKET, std::time_t> loginTimes_ GUARDED_BY(sessionLock);
};
