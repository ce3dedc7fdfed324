// The operator's event lines: each cause with the line it prints, and the
// rate limit of the causes strangers can bring about; the rate limiter's
// bound on the keys it remembers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "metrics/event_log.h"
#include "metrics/rate_limiter.h"
#include "platform/win32.h"

namespace {

// Each event is reported to an EventLog whose sink gathers the written lines in a vector, with the
// time passed in, so windows can end without waiting. A report returns whether its line was
// written. State changes are written every time, while the other causes have a window per address
// or one for the whole server. The last test drives the RateLimiter directly, up to the number of
// keys it can hold.
uint32_t Address(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// One event and what is expected of it; the tests run every row through the same steps, so a new
// event needs only a new row.
struct Cause {
  const char* label;
  // Reports the event once at nowMs, from the address given.
  std::function<bool(EventLog&, uint32_t address, int64_t nowMs)> report;
  const char* line;  // for 10.0.0.1
  int64_t windowMs;  // 0: every occurrence is written
  bool perAddress;   // whether another address has a window of its own
};

TEST(EventLogTest, EachCausePrintsItsLineWithinItsRateLimit) {
  // Reports that have no window ignore the address and time they are given. The time away is
  // passed in milliseconds and printed in seconds with one decimal, so 12345 becomes 12.3 s.
  const Cause causes[] = {
      {"database lost",
       [](EventLog& log, uint32_t, int64_t) { return log.DatabaseLost("Lost connection (2013)"); },
       "tav-server: the database is lost: Lost connection (2013); members' log-ins and friend "
       "lists wait for it\n",
       0, false},
      {"database back", [](EventLog& log, uint32_t, int64_t) { return log.DatabaseBack(12345); },
       "tav-server: the database is back after 12.3 s away\n", 0, false},
      {"seats full", [](EventLog& log, uint32_t, int64_t now) { return log.SeatsFull(10, now); },
       "tav-server: all 10 seats are taken; new connections are closed at their log-in\n",
       EventLog::kSeatsFullWindowMs, false},
      {"throttled",
       [](EventLog& log, uint32_t address, int64_t now) {
         return log.LoginThrottled(address, now);
       },
       "tav-server: 10.0.0.1 is throttled for failed log-ins; its log-ins are refused for the "
       "rest of the minute\n",
       EventLog::kThrottledWindowMs, true},
      {"member struck out",
       [](EventLog& log, uint32_t address, int64_t now) {
         return log.StruckOut(address, "abc", now);
       },
       "tav-server: 10.0.0.1 member abc is struck out for bad requests; its connection is "
       "closed\n",
       EventLog::kStruckOutWindowMs, true},
      {"stranger struck out",
       [](EventLog& log, uint32_t address, int64_t now) { return log.StruckOut(address, "", now); },
       "tav-server: 10.0.0.1 (not logged in) is struck out for bad requests; its connection is "
       "closed\n",
       EventLog::kStruckOutWindowMs, true},
      {"id with odd bytes",
       [](EventLog& log, uint32_t address, int64_t now) {
         // The length is given because the id is raw bytes: a, newline, b, 0x01 and a backslash.
         // The backslash is escaped too, as \x5c, so an id that spells out an escape cannot be
         // mistaken for an escaped byte.
         return log.StruckOut(address, std::string("a\nb\x01\\", 5), now);
       },
       "tav-server: 10.0.0.1 member a\\x0ab\\x01\\x5c is struck out for bad requests; its "
       "connection is closed\n",
       EventLog::kStruckOutWindowMs, true},
      {"sessions ended by the operator",
       [](EventLog& log, uint32_t, int64_t) { return log.SessionsEnded("abc", 2); },
       "tav-server: 2 sessions of member abc ended by the operator\n", 0, false},
      {"one session ended, odd bytes",
       [](EventLog& log, uint32_t, int64_t) { return log.SessionsEnded("a\nb", 1); },
       "tav-server: 1 session of member a\\x0ab ended by the operator\n", 0, false},
  };
  const uint32_t first = Address("10.0.0.1");
  const uint32_t second = Address("10.0.0.2");
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.label);
    std::vector<std::string> lines;
    // A new log for each cause, so no window opened by an earlier row holds back a line of this
    // one.
    EventLog log([&lines](const std::string& line) { lines.push_back(line); });
    const int64_t start = 5000000;
    ASSERT_TRUE(cause.report(log, first, start));
    ASSERT_EQ(lines, std::vector<std::string>{cause.line});
    // Without a window, a second report at the very same millisecond must be written too; the
    // window checks below do not apply.
    if (cause.windowMs == 0) {
      EXPECT_TRUE(cause.report(log, first, start));
      EXPECT_EQ(lines.size(), 2u) << "a state change is written every time";
      continue;
    }
    // The window is open up to start + windowMs - 1 and over at start + windowMs, where the same
    // address is written again.
    EXPECT_FALSE(cause.report(log, first, start + cause.windowMs - 1)) << "within the window";
    // With a window per address, the second address gets its line and opens its own window; with
    // one for the server, it is held back by the first's.
    EXPECT_EQ(cause.report(log, second, start + 1), cause.perAddress)
        << "another address, within the first's window";
    EXPECT_TRUE(cause.report(log, first, start + cause.windowMs)) << "once the window is over";
    // Three lines are the first address, the second, and the first again; without a window per
    // address the second is missing and two remain.
    EXPECT_EQ(lines.size(), cause.perAddress ? 3u : 2u);
    EXPECT_EQ(lines.back(), cause.line);
  }
}

// Cut-off readers, closed pending connections and dropped kept lines are
// limited for the whole server, and the next line written tells how many
// were held back.
TEST(EventLogTest, ServerWideCausesCountTheLinesHeldBack) {
  // Like Cause, but always with a window for the whole server. The line is kept without its
  // newline, because the count of lines held back goes in before it.
  struct Counted {
    const char* label;
    std::function<bool(EventLog&, uint32_t address, int64_t nowMs)> report;
    int64_t windowMs;
    const char* line;  // for 10.0.0.1
  };
  const Counted causes[] = {
      {"member cut off",
       [](EventLog& log, uint32_t address, int64_t now) {
         // The 30 is the send timeout in seconds, which the line repeats. An empty id, as in the
         // next row, changes the wording to a connection instead of a member.
         return log.FellBehind(address, "slo", 30, now);
       },
       EventLog::kFellBehindWindowMs,
       "tav-server: member slo from 10.0.0.1 did not take its lines within send_timeout (30 "
       "s); closing its connection"},
      {"stranger cut off",
       [](EventLog& log, uint32_t address, int64_t now) {
         return log.FellBehind(address, "", 30, now);
       },
       EventLog::kFellBehindWindowMs,
       "tav-server: a connection from 10.0.0.1 did not take its lines within send_timeout (30 "
       "s); closing its connection"},
      {"evicted",
       [](EventLog& log, uint32_t address, int64_t now) { return log.Evicted(address, now); },
       EventLog::kEvictedWindowMs,
       "tav-server: a connection from 10.0.0.1 that had not logged in was closed to make room "
       "for a newer one (max_pending)"},
      {"kept line dropped",
       [](EventLog& log, uint32_t, int64_t now) {
         return log.KeptLinesDropped("bob", 1, 100, now);
       },
       EventLog::kKeptDroppedWindowMs,
       "tav-server: the oldest line kept for member bob dropped: 100 kept already "
       "(offline_lines)"},
  };
  const uint32_t first = Address("10.0.0.1");
  for (const Counted& cause : causes) {
    SCOPED_TRACE(cause.label);
    std::vector<std::string> lines;
    EventLog log([&lines](const std::string& line) { lines.push_back(line); });
    const int64_t start = 5000000;
    ASSERT_TRUE(cause.report(log, first, start));
    EXPECT_FALSE(cause.report(log, first, start + 1));
    // Held back in the last millisecond of the window although the address is new. It is counted
    // all the same, and the line that follows names the address of the report that got through.
    EXPECT_FALSE(cause.report(log, Address("10.0.0.2"), start + cause.windowMs - 1))
        << "one window for every address";
    EXPECT_TRUE(cause.report(log, first, start + cause.windowMs));
    EXPECT_TRUE(cause.report(log, first, start + 2 * cause.windowMs));
    // The reports at start + 1 and start + windowMs - 1 were held back, so the second line says 2
    // more. Writing it sets the count back to zero, and the third line, with nothing held back
    // before it, has no such ending.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         std::string(cause.line) + "\n",
                         std::string(cause.line) + " (and 2 more since the last line)\n",
                         std::string(cause.line) + "\n",
                     }));
  }
}

TEST(RateLimiterTest, HoldsBackNewKeysOnlyWhileFullOfOpenWindows) {
  // Windows of 1000 ms; each key has its own.
  RateLimiter limiter(1000);
  // Takes up every place with keys 0 to kMaxKeys - 1, all with windows that open at 0.
  for (uint64_t key = 0; key < RateLimiter::kMaxKeys; ++key)
    ASSERT_TRUE(limiter.Allow(key, 0)) << key;
  EXPECT_FALSE(limiter.Allow(RateLimiter::kMaxKeys, 999)) << "full, every window open";
  // At 1000 those windows are over, so their places can go to a new key. The limiter refuses a new
  // key while full instead of growing or dropping an open window.
  EXPECT_TRUE(limiter.Allow(RateLimiter::kMaxKeys, 1000)) << "the old windows are over";
  EXPECT_FALSE(limiter.Allow(RateLimiter::kMaxKeys, 1999));
  // Key 0 was last allowed at 0, so its window is over as well; the new key's open window does not
  // matter to it.
  EXPECT_TRUE(limiter.Allow(0, 1000));
}

}  // namespace
