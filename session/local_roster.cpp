#include "session/local_roster.h"

#include <vector>

#include "session/other_nodes.h"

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
  // A member has a few sessions at most: these stay small.
  std::vector<SOCKET> sockets;
  std::vector<Outbox*> toWrite;
  bool reached = false;
  {
    ReaderLock hold(sessionLock);
    sessions_.SocketsById(id, sockets);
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
  const bool here = DeliverHere(id, talk) == Handover::kReached;
  // Sessions on other nodes of the cluster get the line there too.
  const bool elsewhere = others_ != nullptr && others_->DeliverElsewhere(id, talk);
  return here || elsewhere ? Handover::kReached : Handover::kNotReached;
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

void LocalRoster::LogIn(SOCKET socket, const Session& session) {
  MutexLock hold(sessionLock);
  if (sessions_.UpdateBySocket(socket, session) > 0 && others_ != nullptr)
    others_->AnnounceLogin(session.id);
}

bool LocalRoster::Join(const Session& session) {
  MutexLock hold(sessionLock);
  return sessions_.Add(session) == 1;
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
  sessions_.RemoveBySocket(socket);
  own.MarkRemoved();
  outboxes_.Unregister(socket);
}

int LocalRoster::Count() {
  ReaderLock hold(sessionLock);
  return sessions_.Count();
}
