// A connection's way out, over a real socket pair: a talk message goes
// straight when nothing waits and the socket has room, and waits in the
// queue otherwise; what waits goes out first and in order; a closed outbox
// or a failed socket reaches nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/event_handle.h"
#include "protocol/message.h"
#include "session/outbox.h"
#include "session/send_age.h"
#include "session/session_table.h"

namespace {

Message Talk(const std::string& text) {
  Message m;
  m.SetCommand(0x1234);
  m.AppendBytes(text.data(), static_cast<int>(text.size()));
  return m;
}

std::string Bytes(const Message& m) {
  return std::string(reinterpret_cast<const char*>(m.GetBytes()), m.GetWireLength());
}

// An outbox on one end of a socket pair; the test reads the other end.
struct Connection {
  Connection() {
    if (!sessionLock.created()) {
      EXPECT_TRUE(sessionLock.Create());
    }
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const int small = 4096;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_TRUE(wake.Create(true, false));
    EXPECT_TRUE(outbox.Create(&wake, ends[0]));
  }
  ~Connection() {
    close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
  }
  // A sender's hand-over as the roster makes it: the offer under
  // sessionLock, the write after it.
  bool Deliver(const Message& m) {
    Outbox::Offer offer;
    {
      ReaderLock hold(sessionLock);
      offer = outbox.OfferUnderLock(m);
    }
    if (offer == Outbox::Offer::kWriteNow) offer = outbox.WriteOffered(m);
    return offer == Outbox::Offer::kTaken;
  }
  // Everything the peer can read now.
  std::string ReadAll() {
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      got.append(buffer, static_cast<size_t>(n));
    return got;
  }
  // Fills the socket until it takes nothing more; the filler's byte count.
  size_t Fill() {
    const std::string filler(1024, 'f');
    size_t total = 0;
    ssize_t n;
    while ((n = send(ends[0], filler.data(), filler.size(), MSG_DONTWAIT)) > 0)
      total += static_cast<size_t>(n);
    return total;
  }
  int ends[2] = {-1, -1};
  EventHandle wake;
  Outbox outbox;
};

TEST(Outbox, StraightWhenThereIsRoomAndNothingWaits) {
  Connection c;
  ASSERT_TRUE(c.Deliver(Talk("one")));
  EXPECT_EQ(c.ReadAll(), Bytes(Talk("one")));
  Message none;
  EXPECT_FALSE(c.outbox.Pop(none));
  EXPECT_FALSE(c.wake.WaitFor(0)) << "nothing for the processing thread";
}

TEST(Outbox, QueuedWhileTheSocketIsFullAndAfterThatInOrder) {
  Connection c;
  const size_t filled = c.Fill();
  ASSERT_TRUE(c.Deliver(Talk("first")));
  EXPECT_TRUE(c.wake.WaitFor(0)) << "the queued message wakes the processing thread";
  EXPECT_EQ(c.ReadAll().size(), filled);  // room again, but "first" still waits
  ASSERT_TRUE(c.Fill() > 0);
  ASSERT_TRUE(c.Deliver(Talk("second")));
  c.ReadAll();
  const Message reply = Talk("reply");
  c.outbox.WriteWaiting(&reply);
  EXPECT_EQ(c.ReadAll(), Bytes(Talk("first")) + Bytes(Talk("second")) + Bytes(reply));
  ASSERT_TRUE(c.Deliver(Talk("third")));
  EXPECT_EQ(c.ReadAll(), Bytes(Talk("third"))) << "straight again once nothing waits";
}

// Once the peer reads again, the next sender writes what waited before its
// own message, in order, without the processing thread: a reader whose
// processing thread is slow to be scheduled is not refused lines for a
// queue that only waited for that thread.
TEST(Outbox, ASenderWritesWhatWaitedFirstOnceThereIsRoom) {
  Connection c;
  const size_t filled = c.Fill();
  std::string want;
  for (int i = 0; i < Outbox::kCapacity; ++i) {
    const Message m = Talk("queued" + std::to_string(i));
    ASSERT_TRUE(c.Deliver(m)) << i;
    want += Bytes(m);
  }
  std::string got = c.ReadAll();
  ASSERT_EQ(got.size(), filled);
  got.clear();
  // Three queues' worth more, read as they come, and never a WriteWaiting.
  for (int i = 0; i < 3 * Outbox::kCapacity; ++i) {
    const Message m = Talk("later" + std::to_string(i));
    ASSERT_TRUE(c.Deliver(m)) << "refused " << i;
    want += Bytes(m);
    got += c.ReadAll();
  }
  got += c.ReadAll();
  EXPECT_EQ(got, want);
  EXPECT_FALSE(c.outbox.HasWaiting());
}

// The processing thread waits inside WriteWaiting for a full socket; a
// sender meanwhile does not wait for it, and its message follows.
TEST(Outbox, ASenderNeverWaitsForTheProcessingThread) {
  Connection c;
  const size_t filled = c.Fill();
  ASSERT_TRUE(c.outbox.Push(Talk("queued")));
  std::thread processing([&] { c.outbox.WriteWaiting(nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block on the socket
  ASSERT_TRUE(c.Deliver(Talk("meanwhile")));
  std::string got;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string want = Bytes(Talk("queued"));
  while (got.size() < filled + want.size() && std::chrono::steady_clock::now() < bound)
    got += c.ReadAll();
  processing.join();
  c.outbox.WriteWaiting(nullptr);
  got += c.ReadAll();
  EXPECT_EQ(got.substr(filled), want + Bytes(Talk("meanwhile")));
}

TEST(Outbox, ClosedOrFailedReachesNobody) {
  {
    SCOPED_TRACE("closed");
    Connection c;
    ASSERT_TRUE(c.outbox.Push(Talk("before")));
    c.outbox.Close();
    EXPECT_FALSE(c.Deliver(Talk("after")));
    c.outbox.WriteWaiting(nullptr);
    EXPECT_EQ(c.ReadAll(), Bytes(Talk("before"))) << "what was accepted still goes out";
  }
  {
    SCOPED_TRACE("the peer has gone");
    Connection c;
    close(c.ends[1]);
    c.ends[1] = -1;
    EXPECT_FALSE(c.Deliver(Talk("lost")));
  }
}

// A block of records written by the processing thread says whether the
// socket took all of it: only then may the writer count each record
// delivered (kept lines are removed then, and only then).
TEST(Outbox, ABlockSaysWhetherTheSocketTookItWhole) {
  const std::vector<Message> block = {Talk("one"), Talk("two")};
  {
    SCOPED_TRACE("taken whole, after what waited");
    Connection c;
    ASSERT_TRUE(c.outbox.Push(Talk("queued")));
    bool whole = false;
    EXPECT_TRUE(c.outbox.WriteWaiting(block, &whole));
    EXPECT_TRUE(whole);
    EXPECT_EQ(c.ReadAll(), Bytes(Talk("queued")) + Bytes(block[0]) + Bytes(block[1]));
  }
  {
    SCOPED_TRACE("the peer has gone");
    Connection c;
    close(c.ends[1]);
    c.ends[1] = -1;
    bool whole = true;
    c.outbox.WriteWaiting(block, &whole);
    EXPECT_FALSE(whole);
  }
}

}  // namespace

// The age of the oldest byte on its way, from what was written and what the
// system says is not yet acknowledged.
TEST(SendAge, TheOldestWriteStillOnItsWay) {
  const struct {
    const char* label;
    int64_t unacknowledged;
    int64_t want;  // the oldest write's time, -1: none
  } cases[] = {
      {"all of it", 300, 10},
      {"part of the first write", 250, 10},
      {"the first write gone", 200, 20},
      {"only the last byte", 1, 30},
      {"nothing", 0, -1},
      {"more than written (a count from before)", 1000, 10},
      {"the system cannot tell", -1, -1},
  };
  for (const auto& c : cases) {
    SendAge age;
    age.Wrote(100, 10);
    age.Wrote(60, 20);
    age.Wrote(40, 20);  // the same millisecond shares an entry
    age.Wrote(100, 30);
    EXPECT_EQ(age.OldestOnTheWay(c.unacknowledged), c.want) << c.label;
    EXPECT_EQ(age.OldestRecorded(), c.want) << c.label;
  }
  SendAge age;
  age.Wrote(100, 10);
  EXPECT_EQ(age.OldestOnTheWay(50), 10);
  age.Wrote(100, 40);
  EXPECT_EQ(age.OldestOnTheWay(100), 40) << "the first write was acknowledged meanwhile";
}

// The writes kept between looks at the socket stay few: a steady stream of
// them, one a millisecond, asks for a look long before any is old.
TEST(SendAge, ASteadyStreamAsksForALookNowAndThen) {
  SendAge age;
  int writes = 0;
  while (!age.WantsPruning() && writes < 10000) age.Wrote(100, 1000 + writes++);
  EXPECT_LT(writes, 1000) << "a look only after a second of writes";
  EXPECT_EQ(age.OldestOnTheWay(100), 1000 + writes - 1) << "all but the last taken";
  EXPECT_FALSE(age.WantsPruning()) << "the look dropped the writes gone";
}
