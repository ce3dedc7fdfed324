// The per-address limits: pending connections and failed log-ins.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdint>
#include <thread>
#include <vector>

#include "session/login_failure_limiter.h"
#include "session/pending_limiter.h"

namespace {

// Both limiters keep their counts per IPv4 address, as inet_pton stores it, and take the current
// time in milliseconds as an argument, so the tests step through windows without sleeping. The
// pending limiter counts places taken by TryAdmit until Release gives them back; the log-in
// limiter counts failures within a window that the first of them opens. Each test checks Created
// and sets the limit before it uses a limiter.
uint32_t Address(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(PendingLimiter, RefusesPastTheLimitPerAddressAndReportsOnceASecond) {
  PendingLimiter limiter;
  ASSERT_TRUE(limiter.Created());
  limiter.SetLimit(4);
  const uint32_t a = Address("127.0.0.2"), b = Address("127.0.0.3");
  // Starts as true so that the first admission shows TryAdmit clearing the flag, not just leaving
  // it alone.
  bool report = true;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(limiter.TryAdmit(a, 0, &report)) << i;
    EXPECT_FALSE(report);
  }
  EXPECT_FALSE(limiter.TryAdmit(a, 10, &report));
  EXPECT_TRUE(report) << "the first refusal is reported";
  EXPECT_FALSE(limiter.TryAdmit(a, 900, &report));
  EXPECT_FALSE(report) << "within the second";
  // The last report was at 10, so 1010 is exactly 1000 ms later and is reported; the refusal at
  // 900 did not push that back.
  EXPECT_FALSE(limiter.TryAdmit(a, 1010, &report));
  EXPECT_TRUE(report) << "a second later";
  EXPECT_TRUE(limiter.TryAdmit(b, 1010, &report)) << "another address has its own count";
  EXPECT_EQ(limiter.Pending(a), 4);

  // The count goes from 4 to 3, the next admission makes it 4 again, and the one after is refused.
  // Refused attempts are not counted, so four releases bring it to 0.
  limiter.Release(a);
  EXPECT_TRUE(limiter.TryAdmit(a, 1020, &report)) << "a freed place is taken again";
  EXPECT_FALSE(limiter.TryAdmit(a, 1030, &report));
  for (int i = 0; i < 4; ++i) limiter.Release(a);
  EXPECT_EQ(limiter.Pending(a), 0);
  limiter.Release(a);  // nothing left to release: no harm
  EXPECT_EQ(limiter.Pending(a), 0);
}

TEST(PendingLimiter, ZeroCountsButRefusesNone) {
  PendingLimiter limiter;
  ASSERT_TRUE(limiter.Created());
  limiter.SetLimit(0);
  bool report = false;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.TryAdmit(Address("10.0.0.1"), i, &report));
  EXPECT_EQ(limiter.Pending(Address("10.0.0.1")), 100);
}

TEST(PendingLimiter, ThreadsAdmitAndReleaseWithoutLosingCount) {
  PendingLimiter limiter;
  ASSERT_TRUE(limiter.Created());
  limiter.SetLimit(1000);
  const uint32_t a = Address("127.0.0.2");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      bool report = false;
      for (int i = 0; i < 200; ++i) {
        // Only an admitted attempt may be released. At most four places are held at once, far
        // below 1000, so a final count other than 0 means an update was lost.
        if (limiter.TryAdmit(a, i, &report)) limiter.Release(a);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(limiter.Pending(a), 0);
}

TEST(LoginFailureLimiter, BlocksAfterTheLimitUntilTheMinuteIsOver) {
  LoginFailureLimiter limiter;
  ASSERT_TRUE(limiter.Created());
  limiter.SetLimit(3);
  const uint32_t a = Address("127.0.0.2"), b = Address("127.0.0.3");
  const int64_t start = 5000;
  limiter.RecordFailure(a, start);
  limiter.RecordFailure(a, start + 100);
  EXPECT_FALSE(limiter.Blocked(a, start + 200));
  limiter.RecordFailure(a, start + 200);
  EXPECT_TRUE(limiter.Blocked(a, start + 200));
  EXPECT_FALSE(limiter.Blocked(b, start + 200)) << "per address";
  // The window runs from the first failure at 5000, not from the third at 5200 that reached the
  // limit, and its last blocked millisecond is 5000 + kWindowMs - 1.
  EXPECT_TRUE(limiter.Blocked(a, start + LoginFailureLimiter::kWindowMs - 1));
  EXPECT_FALSE(limiter.Blocked(a, start + LoginFailureLimiter::kWindowMs))
      << "the minute of the first failure is over";

  // A new minute starts with its first failure.
  const int64_t later = start + LoginFailureLimiter::kWindowMs + 10;
  limiter.RecordFailure(a, later);
  limiter.RecordFailure(a, later + 1);
  // Two failures in the new window stay below 3; were the old three still counted, this would be
  // blocked.
  EXPECT_FALSE(limiter.Blocked(a, later + 2));
  limiter.RecordFailure(a, later + 2);
  EXPECT_TRUE(limiter.Blocked(a, later + 3));

  // Failures spread wider than a minute never block.
  for (int i = 0; i < 10; ++i) limiter.RecordFailure(b, later + i * 31000);
  // A window opened by one failure takes in the next, 31 s later, but not the one at 62 s. The
  // count therefore never passes 2, one below the limit.
  EXPECT_FALSE(limiter.Blocked(b, later + 9 * 31000));
}

TEST(LoginFailureLimiter, ZeroBlocksNone) {
  LoginFailureLimiter limiter;
  ASSERT_TRUE(limiter.Created());
  limiter.SetLimit(0);
  for (int i = 0; i < 100; ++i) limiter.RecordFailure(Address("10.0.0.1"), i);
  EXPECT_FALSE(limiter.Blocked(Address("10.0.0.1"), 100));
}

}  // namespace
