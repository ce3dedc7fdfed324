// The waiting room over a real PendingLimiter: who starts at once, who waits
// and who is closed; a freed place going to the oldest waiting connection
// that may take it; deadlines; and the room's own thread. The sockets are
// socket pairs: a closed one shows as the end of the stream on the other end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "session/pending_limiter.h"
#include "session/waiting_room.h"

namespace {

in_addr Address(const char* dotted) {
  in_addr address;
  inet_pton(AF_INET, dotted, &address);
  return address;
}

// What the room started, in order; filled on whichever thread starts.
std::mutex startedLock;
std::condition_variable startedChanged;
std::vector<SOCKET> started;
std::map<SOCKET, int64_t> arrivals;

void RecordStart(SOCKET socket, in_addr, int64_t arrivedMs) {
  std::lock_guard<std::mutex> hold(startedLock);
  started.push_back(socket);
  arrivals[socket] = arrivedMs;
  startedChanged.notify_all();
}

std::vector<SOCKET> TakeStarted() {
  std::lock_guard<std::mutex> hold(startedLock);
  std::vector<SOCKET> taken;
  taken.swap(started);
  return taken;
}

class WaitingRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(places.Created());
    ASSERT_TRUE(room.Create());
    places.SetLimit(2);
    room.SetBounds(3, 5);
    TakeStarted();
  }
  // The server ends the room did not close are the test's to close; it
  // knows them by their client ends, which stay open till here.
  void TearDown() override {
    for (const auto& [ours, theirs] : pairs) {
      char byte;
      if (recv(theirs, &byte, 1, MSG_DONTWAIT) != 0) close(ours);
      close(theirs);
    }
  }

  // A new connection's server end; its client end is kept to see it closed.
  SOCKET Connection() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    pairs[ends[0]] = ends[1];
    return ends[0];
  }
  // Whether the room closed the connection: its client end reads the end
  // of the stream.
  bool ClosedByRoom(SOCKET socket) {
    char byte;
    return recv(pairs[socket], &byte, 1, MSG_DONTWAIT) == 0;
  }

  PendingLimiter places;
  WaitingRoom room{places, "", "connections waiting"};
  std::map<SOCKET, int> pairs;  // server end, client end
};

using Arrival = WaitingRoom::Arrival;

TEST_F(WaitingRoomTest, OverThePlacesWaitPastTheBoundsClose) {
  const in_addr a = Address("127.0.0.2"), b = Address("127.0.0.3");
  const struct {
    const char* label;
    in_addr from;
    Arrival arrival;
  } cases[] = {
      {"a, first place", a, Arrival::kStart},
      {"a, second place", a, Arrival::kStart},
      {"a waits", a, Arrival::kWaiting},
      {"a waits too", a, Arrival::kWaiting},
      {"a, third waiting", a, Arrival::kWaiting},
      {"a past its bound", a, Arrival::kClosed},
      {"b has places of its own", b, Arrival::kStart},
      {"b", b, Arrival::kStart},
      {"b waits", b, Arrival::kWaiting},
      {"b waits: five in all", b, Arrival::kWaiting},
      {"b past the bound in all", b, Arrival::kClosed},
  };
  for (const auto& c : cases) {
    const SOCKET socket = Connection();
    EXPECT_EQ(room.Enter(socket, c.from, 0, 0, RecordStart), c.arrival) << c.label;
    EXPECT_EQ(ClosedByRoom(socket), c.arrival == Arrival::kClosed) << c.label;
  }
  EXPECT_EQ(room.Waiting(), 5);
  EXPECT_EQ(room.WaitingFrom(a.s_addr), 3);
  EXPECT_EQ(room.Step(0), 0) << "no deadline";
  EXPECT_TRUE(TakeStarted().empty()) << "nobody was given a place";
}

TEST_F(WaitingRoomTest, AFreedPlaceGoesToTheOldestOfItsAddress) {
  const in_addr a = Address("127.0.0.2");
  std::vector<SOCKET> waiting;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(room.Enter(Connection(), a, i, 0, RecordStart), Arrival::kStart);
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(Connection());
    EXPECT_EQ(room.Enter(waiting.back(), a, 10 + i, 0, RecordStart), Arrival::kWaiting);
  }
  room.Release(a.s_addr);
  EXPECT_EQ(room.WaitingFrom(a.s_addr), 2) << "the place is the first one's at once";
  // A newcomer does not take it before the room's thread starts the first:
  // it waits behind the two still waiting.
  const SOCKET late = Connection();
  EXPECT_EQ(room.Enter(late, a, 20, 0, RecordStart), Arrival::kWaiting);
  room.Step(30);
  EXPECT_EQ(TakeStarted(), std::vector<SOCKET>{waiting[0]});
  EXPECT_EQ(arrivals[waiting[0]], 10) << "started with the time it came";
  room.Release(a.s_addr);
  room.Release(a.s_addr);
  room.Step(40);
  EXPECT_EQ(TakeStarted(), (std::vector<SOCKET>{waiting[1], waiting[2]}));
  room.Release(a.s_addr);
  room.Step(45);
  EXPECT_EQ(TakeStarted(), std::vector<SOCKET>{late});
  EXPECT_EQ(room.Waiting(), 0);
  EXPECT_EQ(places.Pending(a.s_addr), 2);
  // Nobody waits: a freed place is simply free.
  room.Release(a.s_addr);
  EXPECT_EQ(places.Pending(a.s_addr), 1);
  EXPECT_EQ(room.Enter(Connection(), a, 50, 0, RecordStart), Arrival::kStart);
}

// With a bound on places in all, a place freed by one address goes to the
// oldest waiting connection of any address that is under its own limit.
TEST_F(WaitingRoomTest, APlaceFreedInAllGoesToTheOldestThatMayTakeIt) {
  places.SetLimit(1);
  places.SetTotalLimit(2);
  const in_addr a = Address("127.0.0.2"), b = Address("127.0.0.3"), c = Address("127.0.0.4");
  EXPECT_EQ(room.Enter(Connection(), a, 0, 0, RecordStart), Arrival::kStart);
  EXPECT_EQ(room.Enter(Connection(), b, 1, 0, RecordStart), Arrival::kStart);
  const SOCKET a2 = Connection(), c1 = Connection();
  EXPECT_EQ(room.Enter(a2, a, 2, 0, RecordStart), Arrival::kWaiting);  // a's own limit
  EXPECT_EQ(room.Enter(c1, c, 3, 0, RecordStart), Arrival::kWaiting);  // the bound in all
  room.Release(b.s_addr);
  room.Step(4);
  EXPECT_EQ(TakeStarted(), std::vector<SOCKET>{c1}) << "a2 is older but a is at its limit";
  room.Release(a.s_addr);
  room.Step(5);
  EXPECT_EQ(TakeStarted(), std::vector<SOCKET>{a2});
  EXPECT_EQ(places.Total(), 2);
}

TEST_F(WaitingRoomTest, AConnectionThatWaitedToItsDeadlineIsClosed) {
  const in_addr a = Address("127.0.0.2");
  for (int i = 0; i < 2; ++i) room.Enter(Connection(), a, 0, 0, RecordStart);
  const SOCKET early = Connection(), later = Connection();
  EXPECT_EQ(room.Enter(early, a, 0, 1000, RecordStart), Arrival::kWaiting);
  EXPECT_EQ(room.Enter(later, a, 500, 1500, RecordStart), Arrival::kWaiting);
  EXPECT_EQ(room.Step(999), 1000) << "the nearest deadline";
  EXPECT_FALSE(ClosedByRoom(early));
  EXPECT_EQ(room.Step(1000), 1500);
  EXPECT_TRUE(ClosedByRoom(early));
  EXPECT_FALSE(ClosedByRoom(later));
  EXPECT_EQ(room.WaitingFrom(a.s_addr), 1);
  // The place that frees goes to the one still waiting, not the closed one.
  room.Release(a.s_addr);
  EXPECT_EQ(room.Step(1200), 0);
  EXPECT_EQ(TakeStarted(), std::vector<SOCKET>{later});
  EXPECT_EQ(places.Pending(a.s_addr), 2);
}

// The room's own thread starts a connection given a place without anyone
// calling Step, and closes one whose deadline passes. Its thread runs until
// the process ends, as the server's do: this room is never freed.
TEST_F(WaitingRoomTest, ItsThreadStartsAndCloses) {
  static PendingLimiter* const threadPlaces = new PendingLimiter;
  static WaitingRoom* const threaded = new WaitingRoom(*threadPlaces, "", "connections waiting");
  ASSERT_TRUE(threaded->Create());
  threadPlaces->SetLimit(2);
  ASSERT_TRUE(threaded->StartThread());
  const in_addr a = Address("127.0.0.2");
  for (int i = 0; i < 2; ++i) threaded->Enter(Connection(), a, 0, 0, RecordStart);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  const SOCKET first = Connection(), second = Connection();
  EXPECT_EQ(threaded->Enter(first, a, now, 0, RecordStart), Arrival::kWaiting);
  EXPECT_EQ(threaded->Enter(second, a, now, now + 50, RecordStart), Arrival::kWaiting);
  threaded->Release(a.s_addr);
  {
    std::unique_lock<std::mutex> hold(startedLock);
    ASSERT_TRUE(
        startedChanged.wait_for(hold, std::chrono::seconds(10), [] { return !started.empty(); }));
    EXPECT_EQ(started, std::vector<SOCKET>{first});
  }
  // The second one's deadline passes: its client end sees the close.
  char byte;
  timeval bound{10, 0};
  setsockopt(pairs[second], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  EXPECT_EQ(recv(pairs[second], &byte, 1, 0), 0);
  EXPECT_EQ(threaded->Waiting(), 0);
}

}  // namespace
