// The database server going away after start-up: stopped, then started
// again; and hung (SIGSTOP). Every call fails in bounded time with its
// database-error result, and the connection serves again by itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "db/database.h"
#include "db/friend_store.h"
#include "db/member_store.h"
#include "db/password_hash.h"
#include "protocol/message.h"
#include "session/local_roster.h"
#include "session/session_table.h"
#include "tests/db/database_test_support.h"
#include "tests/harness/process_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// The connection's read, write and connect time-out, plus a second.
constexpr auto kFailWithin = std::chrono::seconds(3 + 1);

class OutageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitPasswordHashing());
    ASSERT_TRUE(sessionLock.Create());
    std::string hash;
    ASSERT_TRUE(HashPassword("pw", false, hash));
    AdminExecute("insert into tavu_member (id, pass) values ('abc', " + AdminQuote(hash) +
                 "), ('def', 'x'), ('ghi', 'x')");
    AdminExecute("insert into tavu_flist (id, FID, GROUP_NAME) values ('abc', 'def', NULL)");
    SetDatabaseSettings(ServerSettings());
    ASSERT_EQ(1, ConnectDatabase());
  }

  int ListFields(int* result) {
    Message reply;
    *result = SendFriendList("abc", reply, roster_);
    return reply.GetFieldCount();
  }

  SessionTable table_;
  LocalRoster roster_{table_, outboxTable, nullptr};
};

TEST_F(OutageTest, StoppedServerGivesErrorsThenServesAgainOnRestart) {
  ASSERT_EQ(1, CheckMemberPassword("abc", "pw"));
  ASSERT_TRUE(PrivateDatabase::Instance().Stop());

  int listResult;
  EXPECT_EQ(2, CheckMemberPassword("abc", "pw"));
  EXPECT_FALSE(MemberExists("def"));
  EXPECT_EQ(0, AddFriend("abc", "def"));
  EXPECT_EQ(0, DeleteFriend("abc", "def"));
  ListFields(&listResult);
  EXPECT_EQ(0, listResult);

  ASSERT_TRUE(PrivateDatabase::Instance().Start());
  // No ConnectDatabase here: the connection comes back by itself.
  EXPECT_EQ(1, CheckMemberPassword("abc", "pw"));
  EXPECT_EQ(3, ListFields(&listResult));
  EXPECT_EQ(1, listResult);
  EXPECT_EQ(1, AddFriend("abc", "ghi"));
  EXPECT_EQ(6, ListFields(&listResult));
}

// Resumes the server however the test ends.
struct Resume {
  int pid;
  ~Resume() { kill(pid, SIGCONT); }
};

TEST_F(OutageTest, HungServerFailsWithinTheTimeOut) {
  const int pid = PrivateDatabase::Instance().Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(1, CheckMemberPassword("abc", "pw"));
  ASSERT_EQ(0, kill(pid, SIGSTOP));
  {
    Resume resume{pid};
    ASSERT_TRUE(WaitUntilStopped(pid, std::chrono::seconds(5)));
    // The first call waits out the read time-out; the next one, trying to
    // reconnect, the connect time-out.
    auto start = Clock::now();
    EXPECT_EQ(2, CheckMemberPassword("abc", "pw"));
    EXPECT_LT(Clock::now() - start, kFailWithin) << "password check";
    start = Clock::now();
    int listResult;
    ListFields(&listResult);
    EXPECT_EQ(0, listResult);
    EXPECT_LT(Clock::now() - start, kFailWithin) << "friend list";
  }
  // Resumed: served again, within a bounded wait.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int result = 2;
  while (result == 2 && Clock::now() < deadline) result = CheckMemberPassword("abc", "pw");
  EXPECT_EQ(1, result);
}

}  // namespace
