// OwnSession: a connection's copy of its own session, kept by the thread
// that runs its requests so that a request does not go to the table to learn
// who sent it.
//
// Only the thread running the connection's requests (one at a time: see
// PacketQueue) changes its session in the table (log-in, strikes), and it
// changes its copy in the same step, so the copy is
// what the table holds for as long as the session is there. The session is
// added before the threads start (Load) and leaves only at teardown, when the
// receive thread removes it from the table and, in the same exclusive hold of
// sessionLock, marks the copy gone (MarkRemoved): from then on the copy
// answers "not found", as the table would.
//
// Threads: Load on the accepting thread before the connection's threads
// start; session() and Present() on the thread running a request (the
// packet queue's lock orders one such thread after the other); MarkRemoved
// on whichever thread removes the session.
#pragma once

#include <atomic>

#include "session/session.h"
#include "session/session_table.h"

class OwnSession {
 public:
  OwnSession() = default;
  OwnSession(const OwnSession&) = delete;
  OwnSession& operator=(const OwnSession&) = delete;

  // The session as it went into the table; added false when the table had no
  // room for it (the connection then has no session at all).
  void Load(const Session& session, bool added) {
    session_ = session;
    removed_.store(!added);
  }

  // Whether the table still holds this connection's session.
  bool Present() const { return !removed_.load(std::memory_order_acquire); }

  // The copy; the processing thread writes it back to the table whole under
  // sessionLock whenever it changes it.
  Session& session() { return session_; }

  // Called holding sessionLock exclusively, in the hold that removes the
  // session from the table.
  void MarkRemoved() REQUIRES(sessionLock) { removed_.store(true, std::memory_order_release); }

 private:
  Session session_;
  std::atomic<bool> removed_{true};
};
