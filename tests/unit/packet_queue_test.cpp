// The hand-over between a connection's receive and processing threads: on
// one thread the answers of each operation, then two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "protocol/message.h"
#include "server/packet_queue.h"
#include "server/raw_packet.h"
#include "session/outbox.h"

namespace {

using Work = PacketQueue::Work;

RawPacket Packet(const std::string& text) {
  return RawPacket(static_cast<int32_t>(text.size()),
                   reinterpret_cast<const unsigned char*>(text.data()));
}

std::string Text(const RawPacket& p) {
  return std::string(reinterpret_cast<const char*>(p.data), p.length);
}

// A connection's queue with its lock, wake and outbox, as StartConnection
// makes them.
struct Queue {
  Queue() {
    EXPECT_TRUE(lock.Create());
    EXPECT_TRUE(wake.Create(true, true));
    EXPECT_TRUE(queue.Create());
    EXPECT_TRUE(outbox.Create(&wake));
    EXPECT_TRUE(echoes.Create());
  }
  // Take without waiting; the packet's text goes to text.
  Work TakeNow(std::string* text = nullptr) {
    RawPacket out;
    const Work work = queue.Take(outbox, echoes, out, false);
    if (text != nullptr) *text = work == Work::kPacket ? Text(out) : "";
    return work;
  }
  MutexHandle lock;
  EventHandle wake;
  PacketQueue queue{lock, wake};
  Outbox outbox;
  EchoQueue echoes;
};

Message Talk() {
  Message m;
  m.SetCommand(0x1234);
  return m;
}

TEST(PacketQueue, OnOneThreadEachOperationAnswers) {
  Queue q;
  EXPECT_EQ(q.TakeNow(), Work::kNothingYet);
  EXPECT_FALSE(q.wake.WaitFor(0)) << "an idle take leaves the wake reset";

  ASSERT_TRUE(q.queue.Put(Packet("A")));
  ASSERT_TRUE(q.queue.Put(Packet("B")));
  EXPECT_TRUE(q.wake.WaitFor(0)) << "a queued packet sets the wake";
  ASSERT_TRUE(q.outbox.Push(Talk()));
  std::string text;
  // Packets first, in order; talk when no packet is left.
  EXPECT_EQ(q.TakeNow(&text), Work::kPacket);
  EXPECT_EQ(text, "A");
  EXPECT_EQ(q.TakeNow(&text), Work::kPacket);
  EXPECT_EQ(text, "B");
  EXPECT_EQ(q.TakeNow(), Work::kTalk);
  EXPECT_EQ(q.TakeNow(), Work::kTalk) << "talk stays until it is popped";
  Message talk;
  ASSERT_TRUE(q.outbox.Pop(talk));
  EXPECT_EQ(q.TakeNow(), Work::kNothingYet);

  // The bound: a queue of kBound packets is full (a Put would wait).
  for (int i = 0; i < PacketQueue::kBound; ++i) ASSERT_TRUE(q.queue.Put(Packet("x")));
  for (int i = 0; i < PacketQueue::kBound; ++i) ASSERT_EQ(q.TakeNow(), Work::kPacket) << i;
  EXPECT_EQ(q.TakeNow(), Work::kNothingYet);

  ASSERT_TRUE(q.queue.Put(Packet("left")));
  bool announced = false;
  q.queue.Destroy([&] { announced = true; });
  EXPECT_TRUE(announced);
  EXPECT_TRUE(q.wake.WaitFor(0)) << "destroying wakes the processing thread";
  EXPECT_EQ(q.TakeNow(), Work::kGone);
  EXPECT_EQ(q.TakeNow(), Work::kGone);
  EXPECT_FALSE(q.queue.Put(Packet("late")));
}

TEST(PacketQueue, PutRefusesOnceTakingStopped) {
  Queue q;
  ASSERT_TRUE(q.queue.Put(Packet("A")));
  q.queue.StopTaking();
  EXPECT_FALSE(q.queue.Put(Packet("B")));
  q.queue.Destroy([] {});
}

// The receive thread puts more than the bound while the processing thread
// takes, waiting whenever there is nothing; every packet arrives once, in
// order, and talk pushed meanwhile is reported between them.
TEST(PacketQueue, OnTwoThreadsEveryPacketArrivesInOrder) {
  constexpr int kPackets = 20 * PacketQueue::kBound;
  Queue q;
  std::thread producer([&] {
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(q.queue.Put(Packet(std::to_string(i))));
      if (i % 97 == 0) q.outbox.Push(Talk());
    }
  });
  int next = 0, talks = 0;
  while (next < kPackets) {
    RawPacket out;
    const Work work = q.queue.Take(q.outbox, q.echoes, out, true);
    ASSERT_NE(work, Work::kNothingYet) << "a waiting take always brings work";
    ASSERT_NE(work, Work::kGone);
    if (work == Work::kTalk) {
      Message talk;
      while (q.outbox.Pop(talk)) ++talks;
      continue;
    }
    ASSERT_EQ(Text(out), std::to_string(next));
    ++next;
  }
  producer.join();
  Message talk;
  while (q.outbox.Pop(talk)) ++talks;
  EXPECT_EQ(talks, (kPackets + 96) / 97);
  EXPECT_EQ(q.TakeNow(), Work::kNothingYet);
  q.queue.Destroy([] {});
}

// A waiting Take wakes for a packet, for talk, and for the end; a Put that
// waits on a full queue wakes for room and for the end of taking.
TEST(PacketQueue, OnTwoThreadsEachWaitEnds) {
  {
    SCOPED_TRACE("take wakes for talk, then for destroy");
    Queue q;
    ASSERT_EQ(q.TakeNow(), Work::kNothingYet);
    std::thread pusher([&] { ASSERT_TRUE(q.outbox.Push(Talk())); });
    RawPacket out;
    EXPECT_EQ(q.queue.Take(q.outbox, q.echoes, out, true), Work::kTalk);
    pusher.join();
    Message talk;
    ASSERT_TRUE(q.outbox.Pop(talk));
    std::thread destroyer([&] { q.queue.Destroy([] {}); });
    EXPECT_EQ(q.queue.Take(q.outbox, q.echoes, out, true), Work::kGone);
    destroyer.join();
  }
  {
    SCOPED_TRACE("a full queue's put waits for room");
    Queue q;
    for (int i = 0; i < PacketQueue::kBound; ++i) ASSERT_TRUE(q.queue.Put(Packet("x")));
    std::atomic<bool> done{false};
    std::thread putter([&] {
      EXPECT_TRUE(q.queue.Put(Packet("last")));
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "put went past a full queue";
    ASSERT_EQ(q.TakeNow(), Work::kPacket);
    putter.join();
    std::string text;
    for (int i = 0; i < PacketQueue::kBound - 1; ++i) ASSERT_EQ(q.TakeNow(), Work::kPacket);
    EXPECT_EQ(q.TakeNow(&text), Work::kPacket);
    EXPECT_EQ(text, "last");
    q.queue.Destroy([] {});
  }
  {
    SCOPED_TRACE("a full queue's put ends when taking stops");
    Queue q;
    for (int i = 0; i < PacketQueue::kBound; ++i) ASSERT_TRUE(q.queue.Put(Packet("x")));
    std::thread putter([&] { EXPECT_FALSE(q.queue.Put(Packet("never"))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.queue.StopTaking();
    putter.join();
    q.queue.Destroy([] {});
  }
}

// The receive thread may run a request itself only while the processing
// thread sleeps in Take with nothing queued; a stop it hands over comes
// before any packet queued after it.
TEST(PacketQueue, RunHereOnlyWhileTheProcessingThreadWaits) {
  Queue q;
  EXPECT_FALSE(q.queue.TryRunHere()) << "the processing thread has not waited yet";
  ASSERT_EQ(q.TakeNow(), Work::kNothingYet);
  EXPECT_FALSE(q.queue.TryRunHere()) << "a take that does not wait is not idle";

  std::string text;
  std::thread processing([&] {
    RawPacket out;
    EXPECT_EQ(q.queue.Take(q.outbox, q.echoes, out, true), Work::kPacket);
    text = Text(out);
  });
  bool idle = false;
  for (int i = 0; i < 5000 && !idle; ++i) {
    idle = q.queue.TryRunHere();
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(idle) << "a waiting processing thread is idle";
  ASSERT_TRUE(q.queue.Put(Packet("queued")));
  processing.join();
  EXPECT_EQ(text, "queued");
  EXPECT_FALSE(q.queue.TryRunHere()) << "the processing thread is busy with its packet";

  q.queue.HandOverStop();
  ASSERT_TRUE(q.queue.Put(Packet("after")));
  EXPECT_FALSE(q.queue.TryRunHere());
  EXPECT_EQ(q.TakeNow(), Work::kStop);
  EXPECT_EQ(q.TakeNow(), Work::kStop) << "stopped stays stopped";
  q.queue.Destroy([] {});
  EXPECT_EQ(q.TakeNow(), Work::kGone);
}

}  // namespace
