#include "session/local_roster.h"

#include <utility>
#include <vector>

#include "platform/socket_wait.h"
#include "session/other_nodes.h"
#include "session/pending_pool.h"

bool LocalRoster::OnlineHere(const char* id) const {
  Session ignored;
  return sessions_.FindById(id, ignored) > 0;
}

Roster::Presence LocalRoster::Locate(const char* id) {
  ReaderLock hold(sessionLock);
  if (OnlineHere(id)) return Presence::kHere;
  if (others_ != nullptr && others_->OnlineElsewhere(id)) return Presence::kElsewhere;
  return Presence::kNowhere;
}

Roster::Handover LocalRoster::DeliverHere(const char* id, const Message& talk) {
  // Every session of the member is offered the record in the one hold that
  // finds them: each outbox queues it, refuses it (full or closed: that
  // session alone misses it) or gives this sender its socket's send turn.
  // A member has a few sessions at most: these stay small, and are the
  // calling thread's, kept from line to line so that a line allocates
  // nothing here (nothing in between calls back in).
  thread_local std::vector<SOCKET> sockets;
  thread_local std::vector<Outbox*> toWrite;
  sockets.clear();
  toWrite.clear();
  bool reached = false;
  {
    ReaderLock hold(sessionLock);
    sessions_.SocketsById(id, sockets);
    if (sockets.empty()) return Handover::kAway;
    for (const SOCKET socket : sockets) {
      Outbox* outbox = outboxes_.Find(socket);
      if (outbox == nullptr) continue;
      const Outbox::Offer offer = outbox->OfferUnderLock(talk);
      if (offer == Outbox::Offer::kTaken) reached = true;
      if (offer == Outbox::Offer::kWriteNow) toWrite.push_back(outbox);
    }
  }
  // The send turns taken above keep those sockets open for these writes;
  // none of them waits for its peer.
  for (Outbox* outbox : toWrite)
    if (outbox->WriteOffered(talk) == Outbox::Offer::kTaken) reached = true;
  return reached ? Handover::kReached : Handover::kNotReached;
}

Roster::Handover LocalRoster::Deliver(const char* id, const Message& talk) {
  const Handover here = DeliverHere(id, talk);
  // Sessions on other nodes of the cluster get the line there too.
  bool onlineElsewhere = false;
  if (others_ != nullptr) {
    ReaderLock hold(sessionLock);
    onlineElsewhere = others_->OnlineElsewhere(id);
  }
  const bool elsewhere = others_ != nullptr && others_->DeliverElsewhere(id, talk);
  if (here == Handover::kReached || elsewhere) return Handover::kReached;
  return here == Handover::kAway && !onlineElsewhere ? Handover::kAway : Handover::kNotReached;
}

void LocalRoster::DeliverAll(const std::vector<Recipient>& recipients,
                             std::vector<Handover>& handed) {
  LineHandover line;
  HandLine(recipients, nullptr, line);
  line.Finish();
  handed = std::move(line.handed);
}

void LocalRoster::HandLine(const std::vector<Recipient>& recipients, EventHandle* wake,
                           LineHandover& line) {
  line.handed.assign(recipients.size(), Handover::kNotReached);
  line.offered.clear();
  line.Drop();
  // The sessions here first: none of them waits. A recipient with no
  // session here stays away unless it is online on another node.
  for (size_t i = 0; i < recipients.size(); ++i)
    line.handed[i] = DeliverHere(recipients[i].id.c_str(), recipients[i].talk);
  if (others_ == nullptr) return;
  // Then one offer to the other nodes for the whole line, of those
  // recipients that are online elsewhere as this node knows it.
  std::vector<std::string> ids;
  std::vector<Message> talks;
  {
    ReaderLock hold(sessionLock);
    for (size_t i = 0; i < recipients.size(); ++i) {
      if (!others_->OnlineElsewhere(recipients[i].id.c_str())) continue;
      if (line.handed[i] == Handover::kAway) line.handed[i] = Handover::kNotReached;
      line.offered.push_back(i);
      ids.push_back(recipients[i].id);
      talks.push_back(recipients[i].talk);
    }
  }
  if (ids.empty()) return;
  line.answers = others_->OfferAllElsewhere(ids, talks, wake);
}

void LocalRoster::OnlineStates(const std::vector<std::string>& ids, std::vector<bool>& online) {
  online.assign(ids.size(), false);
  ReaderLock hold(sessionLock);
  for (size_t i = 0; i < ids.size(); ++i) {
    const char* id = ids[i].c_str();
    online[i] = OnlineHere(id) || (others_ != nullptr && others_->OnlineElsewhere(id));
  }
}

bool LocalRoster::FindSession(SOCKET socket, Session& out) {
  ReaderLock hold(sessionLock);
  return sessions_.FindBySocket(socket, out) > 0;
}

void LocalRoster::Update(SOCKET socket, const Session& session) {
  MutexLock hold(sessionLock);
  sessions_.UpdateBySocket(socket, session);
}

bool LocalRoster::LogIn(SOCKET socket, const Session& session) {
  MutexLock hold(sessionLock);
  Session current;
  if (pending_ != nullptr && sessions_.FindBySocket(socket, current) > 0 &&
      current.authenticated == 0) {
    // From a place of the pool to a seat, when one is free still.
    const bool seated = !pending_->SeatsTaken(sessions_.Count());
    OwnSession* own = pending_->Remove(socket);
    if (!seated) {
      sessions_.RemoveBySocket(socket);
      if (own != nullptr) own->MarkRemoved();
      return false;
    }
  }
  if (sessions_.UpdateBySocket(socket, session) <= 0) return true;
  loginTimes_.emplace(socket, std::time(nullptr));
  if (others_ != nullptr) others_->AnnounceLogin(session.id);
  NoteWatchers(session.id);
  return true;
}

void LocalRoster::NoteWatchers(const std::string& id) const {
  for (const SOCKET watcher : watchers_.WatchersOf(id)) {
    Outbox* outbox = outboxes_.Find(watcher);
    if (outbox != nullptr) outbox->NotePresence(id);
  }
}

void LocalRoster::WatchFriends(SOCKET socket, const char* member,
                               const std::vector<std::string>& friends) {
  ReaderLock hold(sessionLock);
  Outbox* outbox = outboxes_.Find(socket);
  if (outbox == nullptr) return;  // leaving: nothing to tell
  watchers_.Watch(socket, member, friends);
  for (const std::string& id : friends) outbox->NotePresence(id);
}

void LocalRoster::StopWatching(SOCKET socket) { watchers_.Drop(socket); }

void LocalRoster::FriendAdded(const char* member, const char* friendId) {
  ReaderLock hold(sessionLock);
  for (const SOCKET watcher : watchers_.AddFriend(member, friendId)) {
    Outbox* outbox = outboxes_.Find(watcher);
    if (outbox != nullptr) outbox->NotePresence(friendId);
  }
}

void LocalRoster::FriendDeleted(const char* member, const char* friendId) {
  watchers_.RemoveFriend(member, friendId);
}

std::vector<Roster::PresenceChange> LocalRoster::UntoldPresence(
    SOCKET socket, const std::vector<std::string>& ids) {
  std::vector<bool> online;
  OnlineStates(ids, online);
  std::vector<PresenceWatchers::Change> changes;
  watchers_.Untold(socket, ids, online, changes);
  std::vector<PresenceChange> untold;
  untold.reserve(changes.size());
  for (auto& change : changes) untold.push_back({std::move(change.friendId), change.online});
  return untold;
}

void LocalRoster::PresenceElsewhereChanged(const std::vector<std::string>& ids) {
  ReaderLock hold(sessionLock);
  for (const std::string& id : ids) NoteWatchers(id);
}

bool LocalRoster::Join(const Session& session) {
  MutexLock hold(sessionLock);
  return sessions_.Add(session) == 1;
}

bool LocalRoster::Join(const Session& session, OwnSession& own, uint32_t* evicted) {
  if (evicted != nullptr) *evicted = 0;
  MutexLock hold(sessionLock);
  if (pending_ == nullptr) {
    const bool added = sessions_.Add(session) == 1;
    own.Load(session, added);
    return added;
  }
  // Every seat a logged-in member's: no session, as a full table gave.
  if (pending_->SeatsTaken(sessions_.Count())) {
    own.Load(session, false);
    return false;
  }
  SOCKET oldest;
  OwnSession* gone = nullptr;
  if (pending_->Full() && pending_->TakeOldest(oldest, gone)) {
    // Its socket stays open until its own teardown, which needs this lock:
    // the shutdown reaches that connection and no other.
    Session leaving;
    if (evicted != nullptr && sessions_.FindBySocket(oldest, leaving) > 0)
      *evicted = leaving.peerAddress;
    sessions_.RemoveBySocket(oldest);
    gone->MarkRemoved();
    // The shutdown also wakes its receive thread where the system needs
    // that done apart (Windows).
    ShutdownAndWake(oldest);
  }
  const bool added = sessions_.Add(session) == 1;
  own.Load(session, added);
  if (added) pending_->Add(session.socket, &own);
  return added;
}

void LocalRoster::MarkLoggingIn(SOCKET socket, bool loggingIn) {
  if (pending_ == nullptr) return;
  MutexLock hold(sessionLock);
  pending_->SetLoggingIn(socket, loggingIn);
}

void LocalRoster::Open(SOCKET socket, Outbox* outbox) {
  MutexLock hold(sessionLock);
  outboxes_.Register(socket, outbox);
}

void LocalRoster::Leave(SOCKET socket, OwnSession& own) {
  MutexLock hold(sessionLock);
  Session leaving;
  const bool loggedOut = sessions_.FindBySocket(socket, leaving) > 0 && leaving.authenticated;
  if (loggedOut && others_ != nullptr) others_->AnnounceLogout(leaving.id);
  if (pending_ != nullptr) pending_->Remove(socket);
  sessions_.RemoveBySocket(socket);
  loginTimes_.erase(socket);
  own.MarkRemoved();
  outboxes_.Unregister(socket);
  watchers_.Drop(socket);
  if (loggedOut) NoteWatchers(leaving.id);
}

int LocalRoster::Count() {
  ReaderLock hold(sessionLock);
  return sessions_.Count();
}

std::vector<LoggedInSession> LocalRoster::LoggedIn() {
  std::vector<LoggedInSession> listing;
  ReaderLock hold(sessionLock);
  for (const Session& session : sessions_.All()) {
    if (!session.authenticated) continue;
    const auto since = loginTimes_.find(session.socket);
    listing.push_back({session.id, session.peerAddress,
                       since == loginTimes_.end() ? std::time_t(0) : since->second});
  }
  return listing;
}

int LocalRoster::EndSessionsOf(const char* id) {
  int ended = 0;
  ReaderLock hold(sessionLock);
  for (const Session& session : sessions_.All()) {
    if (!session.authenticated || !session.HasId(id)) continue;
    // The session is in the table, so its connection has not closed the
    // socket yet: the descriptor is still this connection's.
    shutdown(session.socket, SD_BOTH);
    ++ended;
  }
  return ended;
}
