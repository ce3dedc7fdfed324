// db_connections above one: statements run at once on connections of their
// own, a busy pool queues the next statement until a connection is free, a
// statement that throws leaves its connection serving, and after the
// database server restarts every connection serves again by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/database_pool.h"
#include "db/friend_store.h"
#include "db/member_store.h"
#include "db/password_hash.h"
#include "protocol/message.h"
#include "session/local_roster.h"
#include "session/session_table.h"
#include "tests/db/database_test_support.h"

namespace {

// The thread and statement counts below follow from this, except that the failure text of the
// queueing test spells out "four" and "fifth".
constexpr int kPoolSize = 4;

class PoolTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these rows and this pool. None of them
  // changes the rows, which lets them run in any order.
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitPasswordHashing());
    ASSERT_TRUE(sessionLock.Create());
    std::string hash;
    ASSERT_TRUE(HashPassword("pw", false, hash));
    AdminExecute("insert into tavu_member (id, pass) values ('abc', " + AdminQuote(hash) +
                 "), ('def', 'x'), ('ghi', 'x')");
    // Two friends, one without a group and one in 'g'. The concurrent test expects exactly 6 reply
    // fields from this list, so a row added here changes that number.
    AdminExecute(
        "insert into tavu_flist (id, FID, GROUP_NAME) values ('abc', 'def', NULL), "
        "('abc', 'ghi', 'g')");
    DatabaseSettings settings = ServerSettings();
    settings.db_connections = kPoolSize;
    SetDatabaseSettings(settings);
    ASSERT_EQ(1, ConnectDatabase());
  }
};

// Runs `count` statements from as many threads, each of which waits (a few
// seconds at most) until all are running at once, and gives back the
// server's id of the connection each ran on; empty when they did not all
// run together.
std::vector<unsigned long> RunTogether(int count) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  std::atomic<bool> together{true};
  // Each thread writes only its own slot. A slot stays 0 if its query gave no row, which the first
  // test checks for.
  std::vector<unsigned long> ids(static_cast<size_t>(count), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      const bool ran = RunOnDatabase([&](mysqlpp::Connection& connection) {
        mysqlpp::Query query = connection.query("select connection_id()");
        const mysqlpp::StoreQueryResult result = query.store();
        // Taken after the query, so the mutex does not make the queries take turns. The callback
        // then waits while it still has its connection, which forces the other statements onto
        // different ones.
        std::unique_lock<std::mutex> hold(mutex);
        if (!result.empty()) ids[static_cast<size_t>(t)] = static_cast<unsigned long>(result[0][0]);
        ++running;
        changed.notify_all();
        // The count never falls, so a thread that wakes late still finds the condition true. With
        // count 4 and only 3 connections, three threads would time out at running = 3 and clear
        // the flag; the fourth would then reach 4, but the flag stays false.
        if (!changed.wait_for(hold, std::chrono::seconds(5), [&] { return running >= count; }))
          together = false;
      });
      if (!ran) together = false;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return together ? ids : std::vector<unsigned long>();
}

TEST_F(PoolTest, AsManyStatementsAsConnectionsRunAtOnceEachOnItsOwn) {
  const std::vector<unsigned long> ids = RunTogether(kPoolSize);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kPoolSize)) << "the statements did not run at once";
  // The set drops duplicates: ids 7, 8, 8, 9 would leave 3 entries against 4.
  const std::set<unsigned long> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(0), 0u);
}

TEST_F(PoolTest, ABusyPoolQueuesTheNextStatementUntilAConnectionIsFree) {
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool release = false;
  std::atomic<bool> releasedFirst{false};
  std::vector<std::thread> holders;
  for (int t = 0; t < kPoolSize; ++t) {
    holders.emplace_back([&] {
      RunOnDatabase([&](mysqlpp::Connection&) {
        std::unique_lock<std::mutex> hold(mutex);
        ++holding;
        changed.notify_all();
        // The time limit lets the holders end even if the release never comes.
        changed.wait_for(hold, std::chrono::seconds(10), [&] { return release; });
      });
    });
  }
  {
    // The late statement may start only once all connections are held; otherwise it could take a
    // free one and record false.
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(
        changed.wait_for(hold, std::chrono::seconds(10), [&] { return holding == kPoolSize; }));
  }
  std::thread late([&] {
    RunOnDatabase([&](mysqlpp::Connection&) {
      std::lock_guard<std::mutex> hold(mutex);
      releasedFirst = release;
    });
  });
  // Gives the late thread time to reach the pool. If it is slower than this, the test still passes
  // but has not seen any queueing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // Set under the mutex so that a holder cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
  }
  changed.notify_all();
  late.join();
  for (std::thread& t : holders) t.join();
  EXPECT_TRUE(releasedFirst.load()) << "a fifth statement ran while four held the pool";
}

TEST_F(PoolTest, AStatementThatThrowsFailsAloneAndItsConnectionServesOn) {
  // Eight failures for four connections: if each one cost the pool a connection, none would be
  // left for the checks that follow.
  for (int k = 0; k < 2 * kPoolSize; ++k) {
    EXPECT_FALSE(RunOnDatabase([](mysqlpp::Connection& connection) {
      connection.query("select * from no_such_table").store();
    }));
  }
  EXPECT_EQ(RunTogether(kPoolSize).size(), static_cast<size_t>(kPoolSize));
  EXPECT_EQ(1, CheckMemberPassword("abc", "pw"));
}

TEST_F(PoolTest, ConcurrentRequestsGetTheirOwnAnswers) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3 * kPoolSize; ++t) {
    // Four threads for each kind of request. For password checks t is 1, 4, 7 or 10: the odd ones
    // send the right password and expect 1, the even ones a wrong one and expect -1. Errors are
    // counted and checked after the join.
    threads.emplace_back([t, &wrong] {
      SessionTable table;
      LocalRoster roster(table, outboxTable, nullptr);
      for (int i = 0; i < 5; ++i) {
        if (t % 3 == 0) {
          Message reply;
          if (SendFriendList("abc", reply, roster) != 1 || reply.GetFieldCount() != 6) ++wrong;
        } else if (t % 3 == 1) {
          if (CheckMemberPassword("abc", t % 2 ? "pw" : "no") != (t % 2 ? 1 : -1)) ++wrong;
        } else {
          if (!MemberExists("ghi") || MemberExists("zzz")) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(PoolTest, EveryConnectionServesAgainAfterARestart) {
  const std::vector<unsigned long> before = RunTogether(kPoolSize);
  ASSERT_EQ(before.size(), static_cast<size_t>(kPoolSize));
  ASSERT_TRUE(PrivateDatabase::Instance().Stop());
  // With the server down the answer is 2, distinct from the -1 of a wrong password.
  EXPECT_EQ(2, CheckMemberPassword("abc", "pw"));
  ASSERT_TRUE(PrivateDatabase::Instance().Start());
  // Run together, the statements are on all the connections: each has come
  // back by itself.
  const std::vector<unsigned long> after = RunTogether(kPoolSize);
  ASSERT_EQ(after.size(), static_cast<size_t>(kPoolSize));
  // The new ids are compared only with each other, since a restarted server numbers its
  // connections afresh and may repeat the earlier ones.
  const std::set<unsigned long> distinct(after.begin(), after.end());
  EXPECT_EQ(distinct.size(), after.size());
  EXPECT_EQ(1, CheckMemberPassword("abc", "pw"));
}

}  // namespace
