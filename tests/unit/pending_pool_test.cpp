// Seats and the places of connections not logged in yet, through the roster
// over a real table: a full pool closes the connection that waited longest,
// a connection that logs in moves to a seat, and while every seat is a
// logged-in member's a new connection gets no session and a log-in that
// finds none free loses its session. Each connection is one end of a real
// socket pair, so that the shutdown of a connection made to leave is seen
// at its other end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/event_handle.h"
#include "session/local_roster.h"
#include "session/outbox.h"
#include "session/outbox_table.h"
#include "session/own_session.h"
#include "session/pending_pool.h"
#include "session/session_table.h"

namespace {

struct Connection {
  Connection() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  ~Connection() {
    close(ends[0]);
    close(ends[1]);
  }
  SOCKET socket() const { return ends[0]; }
  // Whether the roster shut the connection down: its peer sees the end.
  bool ShutDown() const {
    char byte;
    return recv(ends[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int ends[2] = {-1, -1};
  OwnSession own;
};

class PendingPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sessionLock.created()) {
      ASSERT_TRUE(sessionLock.Create());
    }
  }

  void Limits(int seats, int places) {
    table_.SetCapacity(seats + places);
    pool_.SetLimits(seats, places);
  }
  Connection& Join() {
    connections_.push_back(std::make_unique<Connection>());
    Connection& c = *connections_.back();
    Session session;
    session.socket = c.socket();
    joined_.push_back(roster_.Join(session, c.own));
    return c;
  }
  bool LogIn(Connection& c, const char* id) {
    Session session;
    session.socket = c.socket();
    session.authenticated = 1;
    session.SetId(id);
    return roster_.LogIn(c.socket(), session);
  }
  int Count() { return roster_.Count(); }

  SessionTable table_;
  OutboxTable outboxes_;
  PendingPool pool_;
  LocalRoster roster_{table_, outboxes_, nullptr, &pool_};
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<bool> joined_;
};

TEST(PendingPlaces, TheSeatsAtLeastSixteenUnlessSet) {
  const struct {
    int seats, maxPending, want;
  } cases[] = {{10, 0, 16}, {16, 0, 16}, {40, 0, 40}, {40, 5, 5}, {100000, 0, 100000}};
  for (const auto& c : cases)
    EXPECT_EQ(PendingPool::PlacesFor(c.seats, c.maxPending), c.want)
        << c.seats << "/" << c.maxPending;
}

TEST_F(PendingPoolTest, AFullPoolClosesTheConnectionThatWaitedLongest) {
  Limits(2, 2);
  Connection& a = Join();
  Connection& b = Join();
  Connection& c = Join();  // the pool is full: a goes
  EXPECT_TRUE(joined_[2]);
  EXPECT_FALSE(a.own.Present());
  EXPECT_TRUE(a.ShutDown());
  EXPECT_TRUE(b.own.Present());
  EXPECT_FALSE(b.ShutDown());
  EXPECT_EQ(Count(), 2);
  LogIn(a, "aaa");
  Session found;
  EXPECT_FALSE(roster_.FindSession(a.socket(), found)) << "made to leave, it logs in nowhere";
  EXPECT_EQ(Count(), 2);

  // Logged in, b and c take the two seats and leave the pool empty.
  EXPECT_TRUE(LogIn(b, "bbb"));
  EXPECT_TRUE(LogIn(c, "ccc"));
  // Every seat a member's: a new connection has no session, and nobody goes.
  Connection& d = Join();
  EXPECT_FALSE(joined_[3]);
  EXPECT_FALSE(d.own.Present());
  EXPECT_EQ(Count(), 2);
  EXPECT_FALSE(b.ShutDown());
  EXPECT_FALSE(c.ShutDown());

  // A seat freed is a new connection's to take.
  roster_.Leave(b.socket(), b.own);
  Connection& e = Join();
  EXPECT_TRUE(joined_[4]);
  EXPECT_TRUE(LogIn(e, "eee"));
  EXPECT_EQ(Count(), 2);
}

TEST_F(PendingPoolTest, ALogInThatFindsEverySeatTakenLosesItsSession) {
  Limits(1, 2);
  Connection& x = Join();
  Connection& y = Join();
  EXPECT_EQ(Count(), 2) << "connections not logged in are counted beside the seats";
  EXPECT_TRUE(LogIn(x, "xxx"));
  EXPECT_FALSE(LogIn(y, "yyy"));
  EXPECT_FALSE(y.own.Present());
  EXPECT_EQ(Count(), 1);
  // Its place is free: the pool takes two again without closing anyone.
  roster_.Leave(y.socket(), y.own);
  roster_.Leave(x.socket(), x.own);
  Connection& p = Join();
  Connection& q = Join();
  EXPECT_TRUE(joined_[2] && joined_[3]);
  EXPECT_FALSE(p.ShutDown());
  EXPECT_FALSE(q.ShutDown());
  // One that leaves before it logs in gives its place up.
  roster_.Leave(p.socket(), p.own);
  Connection& r = Join();
  EXPECT_TRUE(joined_[4]);
  EXPECT_FALSE(q.ShutDown());
  EXPECT_TRUE(LogIn(r, "rrr"));
}

TEST_F(PendingPoolTest, ALogInBeingCheckedIsTheLastToGo) {
  Limits(4, 2);
  Connection& a = Join();
  Connection& b = Join();
  roster_.MarkLoggingIn(a.socket(), true);
  Connection& c = Join();  // b goes, though a waited longer
  EXPECT_TRUE(b.ShutDown());
  EXPECT_FALSE(a.ShutDown());
  roster_.MarkLoggingIn(c.socket(), true);
  Join();  // both log in: the one that waited longest goes
  EXPECT_TRUE(a.ShutDown());
  EXPECT_FALSE(c.ShutDown());
  EXPECT_TRUE(LogIn(c, "ccc"));
}

}  // namespace
