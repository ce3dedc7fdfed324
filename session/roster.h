// Roster: the one place where the request handlers (requests/) and the
// friend store (db/) learn whether a member is reachable and reach them: the
// sessions of this server, the outboxes of their connections and the other
// nodes of a cluster, behind a few operations. Whoever implements it takes
// and lets go of its own locks inside each call: a caller holds none of them.
//
// Threads: any thread may call it, several at once (a connection's
// processing or receive thread, the cluster's delivery thread).
#pragma once

#include <string>
#include <vector>

#include "platform/event_handle.h"
#include "platform/win32.h"
#include "protocol/message.h"
#include "session/handover.h"
#include "session/line_handover.h"
#include "session/session.h"

class Roster {
 public:
  // Where a member is logged in, as this node knows it.
  enum class Presence {
    kNowhere,
    kHere,       // on this server (wherever else too)
    kElsewhere,  // on another node of the cluster only
  };
  // What became of a talk record handed to a member.
  using Handover = ::Handover;

  virtual ~Roster() = default;

  virtual Presence Locate(const char* id) = 0;

  // Hands talk to every session of the member id that is logged in, on this
  // server and on the other nodes; reached when at least one took it, away
  // when the member has no session here and none elsewhere. Each
  // session gets one sender's records in the order sent. Never waits for a
  // recipient that does not read (a session whose outbox is full just
  // misses the record); a node with a session of theirs may take up to the
  // cluster's delivery timeout to answer.
  virtual Handover Deliver(const char* id, const Message& talk) = 0;
  // A recipient of one chat line and the talk record made for them.
  struct Recipient {
    std::string id;
    Message talk;
  };
  // Deliver for every recipient of one line, with the same promises: each
  // recipient's sessions here get theirs first, then the other nodes are
  // offered theirs all at once and answer together, so the line waits up
  // to one delivery timeout however many recipients it has. handed gets one
  // entry per recipient, in order.
  virtual void DeliverAll(const std::vector<Recipient>& recipients,
                          std::vector<Handover>& handed) = 0;
  // DeliverAll without its wait: the sessions here get theirs and the other
  // nodes are offered theirs, and it returns. line says what came of each
  // recipient so far; its Finish waits for the other nodes' answers (wake,
  // when not null, is set when the last of them comes). A sender's lines
  // handed on one after another reach each session in the order handed.
  virtual void HandLine(const std::vector<Recipient>& recipients, EventHandle* wake,
                        LineHandover& line) = 0;

  // Whether each of ids is online here or elsewhere, all in one hold of the
  // session table's lock: online gets one entry per id, in order.
  virtual void OnlineStates(const std::vector<std::string>& ids, std::vector<bool>& online) = 0;

  // The session of the connection on socket, copied into out: false when it
  // has none (a full table, or its teardown has begun).
  virtual bool FindSession(SOCKET socket, Session& out) = 0;
  // Writes session back as the session of socket (a strike, say); nothing
  // when the socket has no session any more.
  virtual void Update(SOCKET socket, const Session& session) = 0;
  // Writes back the session of socket that has just logged in and announces
  // its id to the cluster, in the same hold, so that the connection's
  // teardown announces the log-out after it or finds nothing to announce.
  // False when every seat was taken by a logged-in member before it came to
  // take one: its session is then gone, as if it had never had one. (A
  // session already gone, its teardown begun, changes nothing: true.)
  virtual bool LogIn(SOCKET socket, const Session& session) = 0;

  // Presence, for a connection that asked for it. The connection on socket,
  // logged in as member, watches friends (its friend list) from now on, and
  // is told the state of each of them once, then of every change.
  virtual void WatchFriends(SOCKET socket, const char* member,
                            const std::vector<std::string>& friends) = 0;
  // The connection on socket watches nothing any more.
  virtual void StopWatching(SOCKET socket) = 0;
  // member's friend list gained (lost) friendId: every connection of theirs
  // here that watches starts (stops) watching it, and a start tells its state.
  virtual void FriendAdded(const char* member, const char* friendId) = 0;
  virtual void FriendDeleted(const char* member, const char* friendId) = 0;
  // Of the friends noted (ids) as having perhaps come or gone, those whose
  // state differs from what the connection on socket was last told, with
  // their states now; they count as told. Called by the connection's
  // processing thread alone.
  struct PresenceChange {
    std::string friendId;
    bool online;
  };
  virtual std::vector<PresenceChange> UntoldPresence(SOCKET socket,
                                                     const std::vector<std::string>& ids) = 0;
};
