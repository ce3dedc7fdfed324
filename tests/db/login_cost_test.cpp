// What a log-in costs: a throttled one waits as long as a check without
// making one; checks pass the gate one bound at a time; a check that finds
// no place within its wait gives no answer.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/member_store.h"
#include "db/password_hash.h"
#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "requests/dispatch.h"
#include "session/local_roster.h"
#include "session/login_failure_limiter.h"
#include "session/outbox_table.h"
#include "session/session_table.h"
#include "tests/db/database_test_support.h"
#include "tests/harness/session_lock_hold.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr SOCKET kSocket = 40;
// The first octet sits in the lowest byte: 0x0100000A is stored as 0A 00 00 01 on a little-endian
// machine, and adding 0x01000000 moves to the next host.
constexpr uint32_t kGuesser = 0x0100000A;  // 10.0.0.1
// Members log in from addresses of their own, one per log-in, so that none
// has failed before.
constexpr uint32_t kMember = 0;

// Counts the CPU time of the calling thread alone, so sleeping or waiting on a lock adds next to
// nothing. This is what separates a log-in that waits from one that computes. For example, 2 s and
// 5,000,000 ns give 2,005,000 microseconds.
microseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return microseconds(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

class LoginCostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitPasswordHashing());
    SetDatabaseSettings(ServerSettings());
    ASSERT_EQ(1, ConnectDatabase());
    AdminExecute("delete from tavu_member");
    std::string hash;
    ASSERT_TRUE(HashPassword("Right1", false, hash));
    AdminExecute("insert into tavu_member (id, pass) values ('abc', " + AdminQuote(hash) + ")");
    ASSERT_TRUE(loginFailures.Created());
    // With a limit of 1 a single failure blocks an address, so the wrong-password cases would
    // spoil later log-ins if member log-ins shared one.
    loginFailures.SetLimit(1);
  }

  // One log-in on a fresh session from address, as the dispatcher runs it.
  struct Answer {
    int result;
    uint32_t reply;
    microseconds wall;
    microseconds cpu;
    long checks;
  };
  Answer LogIn(uint32_t address, const std::string& id, const std::string& password) {
    SessionTable table;
    {
      // The hold ends with this block, so the session is added under the lock but the dispatcher
      // runs without it.
      SessionLockHold hold;
      Session session;
      session.socket = kSocket;
      session.peerAddress = address;
      table.Add(session);
    }
    Message request;
    request.SetCommand(REQ_AUTH);
    request.AppendBytes(id.data(), static_cast<int>(id.size()));
    request.AppendBytes(password.data(), static_cast<int>(password.size()));
    Message reply;
    // The counter is a running total, so a log-in's own checks are the difference between two
    // readings.
    const long checksBefore = PasswordChecksMade();
    const Clock::time_point start = Clock::now();
    const microseconds cpuStart = ThreadCpuTime();
    LocalRoster roster{table, outboxTable, nullptr};
    const int result = DispatchRequest(request, kSocket, reply, roster);
    const microseconds cpu = ThreadCpuTime() - cpuStart;
    const auto wall = std::chrono::duration_cast<microseconds>(Clock::now() - start);
    return {result, reply.GetCommand(), wall, cpu, PasswordChecksMade() - checksBefore};
  }
};

TEST_F(LoginCostTest, AThrottledLogInTakesAChecksTimeWithoutACheck) {
  // The guessing address fails once and is blocked for the minute.
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  loginFailures.RecordFailure(kGuesser, nowMs);
  ASSERT_TRUE(loginFailures.Blocked(kGuesser, nowMs));

  const struct {
    const char* label;
    uint32_t address;
    const char* id;
    const char* password;
    uint32_t reply;
    long checks;
  } cases[] = {
      {"right password", kMember, "abc", "Right1", RES_AUTH_OK, 1},
      {"wrong password", kMember, "abc", "Wrong1", RES_AUTH_FAIL, 1},
      {"unknown id", kMember, "zzz", "Right1", RES_AUTH_FAIL, 1},
      {"throttled, right password", kGuesser, "abc", "Right1", RES_AUTH_FAIL, 0},
      {"throttled, wrong password", kGuesser, "abc", "Wrong1", RES_AUTH_FAIL, 0},
      {"throttled, unknown id", kGuesser, "zzz", "Right1", RES_AUTH_FAIL, 0},
  };
  // The fastest of three tries of each, taken in turns, so that a busy
  // machine slows all of them alike.
  microseconds fastestCheck = microseconds::max();
  microseconds mostCheckCpu{0};
  // Starting from the longest possible wall time lets the first round replace every entry.
  std::vector<Answer> fastest(std::size(cases), Answer{0, 0, microseconds::max(), {}, 0});
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.label);
      static uint32_t nextMemberAddress = 0x0200000A;  // 10.0.0.2, then 10.0.0.3...
      // The counter is static and goes up before each use, so the nine member log-ins (three cases
      // in three rounds) come from nine different addresses.
      const uint32_t address = c.address == kMember ? (nextMemberAddress += 0x01000000) : c.address;
      const Answer got = LogIn(address, c.id, c.password);
      EXPECT_EQ(got.result, 1);
      EXPECT_EQ(got.reply, c.reply);
      EXPECT_EQ(got.checks, c.checks) << "checks made";
      // The whole answer is kept, so the CPU time compared below belongs to the same run as the
      // fastest wall time.
      if (got.wall < fastest[i].wall) fastest[i] = got;
      if (c.checks == 1) {
        fastestCheck = std::min(fastestCheck, got.wall);
        mostCheckCpu = std::max(mostCheckCpu, got.cpu);
      }
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].checks != 0) continue;
    SCOPED_TRACE(cases[i].label);
    // Half a check's time is the margin for noise: if the fastest check took 40 ms, a throttled
    // answer must take more than 20 ms.
    EXPECT_GT(fastest[i].wall.count() * 2, fastestCheck.count())
        << "answered sooner than a check would be";
    // If the costliest check used 40 ms of CPU, a throttled log-in must stay under 10 ms, which a
    // wait does and a hash computation would not.
    EXPECT_LT(fastest[i].cpu.count() * 4, mostCheckCpu.count()) << "spent a check's CPU time";
  }
}

TEST_F(LoginCostTest, ChecksNeverExceedTheBound) {
  ASSERT_LE(passwordCheckGate.MostInside(), 1);
  for (int bound : {1, 3}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    // The wait has to be long enough for all ten threads to get a place even with a bound of 1,
    // where the checks run one after another.
    SetPasswordCheckLimits(bound, 30);
    const long checksBefore = PasswordChecksMade();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
      // t is copied because the loop goes on changing it; wrong can be shared by reference because
      // every thread is joined before it goes out of scope.
      threads.emplace_back([t, &wrong] {
        const bool right = t % 2 == 0;
        if (CheckMemberPassword("abc", right ? "Right1" : "nope") != (right ? 1 : -1)) ++wrong;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(PasswordChecksMade() - checksBefore, 10);
    // The most ever inside: the checks before ran one at a time, and the
    // bounds grow.
    EXPECT_LE(passwordCheckGate.MostInside(), bound);
  }
}

TEST_F(LoginCostTest, ACheckWithNoPlaceInItsWaitGivesNoAnswer) {
  SetPasswordCheckLimits(1, 1);
  // The test itself takes the only place, so the check below must use up its wait and give up.
  ASSERT_TRUE(passwordCheckGate.Enter(INFINITE));
  const long checksBefore = PasswordChecksMade();
  const int got = CheckMemberPassword("abc", "Right1");
  passwordCheckGate.Leave();
  // 2 means no verdict, unlike -1 for a wrong password, even though the password given is right.
  EXPECT_EQ(got, 2);
  EXPECT_EQ(PasswordChecksMade(), checksBefore) << "a verify ran without a place";
  EXPECT_EQ(CheckMemberPassword("abc", "Right1"), 1) << "the gate serves again";
  // The limits outlive this test, so the short wait must not be left behind for later checks.
  SetPasswordCheckLimits(1, 30);
}

}  // namespace
