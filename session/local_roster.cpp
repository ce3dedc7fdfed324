#include "session/local_roster.h"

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
  // The sessions that get the record, found with their outboxes in the hold
  // that offers it to them; today the member's first session alone.
  Outbox* outbox = nullptr;
  Outbox::Offer offer = Outbox::Offer::kRefused;
  {
    ReaderLock hold(sessionLock);
    Session recipient;
    if (sessions_.FindById(id, recipient) > 0) outbox = outboxes_.Find(recipient.socket);
    if (outbox != nullptr) offer = outbox->OfferUnderLock(talk);
  }
  // The send turn taken above keeps the socket open for this write.
  if (offer == Outbox::Offer::kWriteNow) offer = outbox->WriteOffered(talk);
  return offer == Outbox::Offer::kTaken ? Handover::kReached : Handover::kNotReached;
}

Roster::Handover LocalRoster::Deliver(const char* id, const Message& talk) {
  if (DeliverHere(id, talk) == Handover::kReached) return Handover::kReached;
  // A recipient on another node of the cluster is offered the line there.
  if (others_ != nullptr && others_->DeliverElsewhere(id, talk)) return Handover::kReached;
  return Handover::kNotReached;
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
  if (sessions_.UpdateBySocket(socket, session) > 0 && others_ != nullptr)
    others_->AnnounceLogin(session.id);
  return true;
}

bool LocalRoster::Join(const Session& session) {
  MutexLock hold(sessionLock);
  return sessions_.Add(session) == 1;
}

bool LocalRoster::Join(const Session& session, OwnSession& own) {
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
    sessions_.RemoveBySocket(oldest);
    gone->MarkRemoved();
    shutdown(oldest, SD_BOTH);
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
  if (sessions_.FindBySocket(socket, leaving) > 0 && leaving.authenticated && others_ != nullptr)
    others_->AnnounceLogout(leaving.id);
  if (pending_ != nullptr) pending_->Remove(socket);
  sessions_.RemoveBySocket(socket);
  own.MarkRemoved();
  outboxes_.Unregister(socket);
}

int LocalRoster::Count() {
  ReaderLock hold(sessionLock);
  return sessions_.Count();
}
