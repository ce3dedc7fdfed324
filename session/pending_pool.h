// PendingPool: the places of connections that have not logged in yet, apart
// from the seats, which are logged-in members' alone. A connection takes a
// place when it is admitted and gives it up when it logs in (it then takes
// a seat) or closes. When every place is taken, the connection that has
// waited longest goes to make room for the new one, so strangers can slow
// members' log-ins but never hold them out. One whose log-in is being
// checked goes only when every connection is: a flood of new connections
// does not push out a member while their password is checked.
//
// The session table holds the sessions of both: its capacity is the seats
// and the places together, and the seats taken are the sessions it holds
// less the places taken. LocalRoster keeps the pool beside the table in the
// same holds of sessionLock, which guards both.
#pragma once

#include <iterator>
#include <list>
#include <unordered_map>

#include "platform/reader_writer_lock.h"
#include "platform/win32.h"
#include "session/own_session.h"
#include "session/session_table.h"

class PendingPool {
 public:
  // The places when max_pending is not set: the seats, at least this many.
  static constexpr int kLeastDefault = 16;
  // max_pending as set (0: not set) for seats seats.
  static int PlacesFor(int seats, int maxPending) {
    if (maxPending > 0) return maxPending;
    return seats > kLeastDefault ? seats : kLeastDefault;
  }

  PendingPool() = default;
  PendingPool(const PendingPool&) = delete;
  PendingPool& operator=(const PendingPool&) = delete;

  // Made once at start-up before any other thread exists (no lock then).
  void SetLimits(int seats, int places) NO_THREAD_SAFETY_ANALYSIS {
    seats_ = seats;
    places_ = places;
  }
  int Seats() const { return seats_; }
  int Places() const { return places_; }

  // Places taken now.
  int Count() const REQUIRES_SHARED(sessionLock) { return static_cast<int>(order_.size()); }
  bool Full() const REQUIRES_SHARED(sessionLock) { return Count() >= places_; }
  // Whether every seat is a logged-in member's, with sessions the table's
  // count.
  bool SeatsTaken(int sessions) const REQUIRES_SHARED(sessionLock) {
    return sessions - Count() >= seats_;
  }

  // The connection on socket takes the last place; own is its copy of its
  // session, marked gone should it be made to leave.
  void Add(SOCKET socket, OwnSession* own) REQUIRES(sessionLock);
  // The connection on socket gives its place up: its copy of its session,
  // or null when it held none.
  OwnSession* Remove(SOCKET socket) REQUIRES(sessionLock);
  // Whether the connection on socket is logging in now (its request is
  // being answered); nothing when it holds no place.
  void SetLoggingIn(SOCKET socket, bool loggingIn) REQUIRES(sessionLock);
  // The connection that has waited longest, and is not logging in unless
  // all are, gives its place up: its socket into socket. False when the
  // pool is empty.
  bool TakeOldest(SOCKET& socket, OwnSession*& own) REQUIRES(sessionLock);

 private:
  struct Place {
    SOCKET socket;
    OwnSession* own;
    bool loggingIn;
  };
  using Order = std::list<Place>;

  int seats_ = SessionTable::kDefaultCapacity;
  int places_ = kLeastDefault;
  Order order_ GUARDED_BY(sessionLock);  // oldest first
  std::unordered_map<SOCKET, Order::iterator> bySocket_ GUARDED_BY(sessionLock);
};
