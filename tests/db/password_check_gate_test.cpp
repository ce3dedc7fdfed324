// The gate in front of password checks: its bound, its order, its time-out.
#include "db/password_check_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Threads that each take a place, note when they got it and how many were
// inside with them, and give it back.
struct Entrants {
  explicit Entrants(PasswordCheckGate& g) : gate(g) {}
  void Run(int label) {
    ASSERT_TRUE(gate.Enter(INFINITE));
    const int now = ++inside;
    {
      std::lock_guard<std::mutex> hold(lock);
      order.push_back(label);
      most = std::max(most, now);
    }
    // Some work inside, so that overlaps have a chance to show.
    for (volatile int i = 0; i < 20000; ++i) {
    }
    --inside;
    gate.Leave();
  }
  PasswordCheckGate& gate;
  std::atomic<int> inside{0};
  std::mutex lock;
  std::vector<int> order;
  int most = 0;
};

// Threads queue behind a place the test holds, one at a time (each is seen
// waiting before the next starts), so their order of arrival is known.
void QueueBehindHeldPlace(PasswordCheckGate& gate, Entrants& entrants, int count,
                          std::vector<std::thread>& threads) {
  ASSERT_TRUE(gate.Enter(INFINITE));
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&entrants, i] { entrants.Run(i); });
    while (gate.Waiting() != i + 1) std::this_thread::yield();
  }
  gate.Leave();
  for (std::thread& thread : threads) thread.join();
}

TEST(PasswordCheckGate, BoundOfOneRunsTenChecksOneAtATimeInArrivalOrder) {
  PasswordCheckGate gate(1);
  Entrants entrants(gate);
  std::vector<std::thread> threads;
  QueueBehindHeldPlace(gate, entrants, 10, threads);
  EXPECT_EQ(entrants.most, 1);
  EXPECT_EQ(gate.MostInside(), 1);
  EXPECT_EQ(entrants.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(gate.Inside(), 0);
  EXPECT_EQ(gate.Waiting(), 0);
}

TEST(PasswordCheckGate, NeverLetsInMoreThanItsBound) {
  for (int bound : {1, 3, 10}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    PasswordCheckGate gate(bound);
    Entrants entrants(gate);
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) threads.emplace_back([&entrants, i] { entrants.Run(i); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(entrants.most, bound);
    EXPECT_LE(gate.MostInside(), bound);
    EXPECT_EQ(entrants.order.size(), 40u);
  }
}

TEST(PasswordCheckGate, AWaitThatRunsOutTakesNoPlace) {
  PasswordCheckGate gate(1);
  ASSERT_TRUE(gate.Enter(INFINITE));
  EXPECT_FALSE(gate.Enter(0)) << "no wait asked for";
  EXPECT_FALSE(gate.Enter(30)) << "the place stayed taken";
  EXPECT_EQ(gate.Waiting(), 0) << "a waiter that gave up is still queued";
  gate.Leave();
  EXPECT_TRUE(gate.Enter(0)) << "the place was handed to a waiter that gave up";
  gate.Leave();
  EXPECT_EQ(gate.Inside(), 0);
}

TEST(PasswordCheckGate, ARaisedBoundLetsWaitersIn) {
  PasswordCheckGate gate(1);
  ASSERT_TRUE(gate.Enter(INFINITE));
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (gate.Enter(INFINITE)) ++entered;
    });
  }
  while (gate.Waiting() != 2) std::this_thread::yield();
  gate.SetBound(3);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(gate.Inside(), 3);
  for (int i = 0; i < 3; ++i) gate.Leave();
}

}  // namespace
