// db_connections above one: leases spread over connections of their own,
// the pool never hands one connection to two holders, a full pool makes the
// next lease wait for one to come back, and after the database server
// restarts every connection serves again by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/database_lease.h"
#include "db/friend_store.h"
#include "db/member_store.h"
#include "db/password_hash.h"
#include "protocol/message.h"
#include "session/session_table.h"
#include "tests/db/private_database.h"

namespace {

constexpr int kPoolSize = 4;

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitPasswordHashing());
    ASSERT_TRUE(sessionLock.Create());
    PrivateDatabase& db = TheDatabase();
    std::string hash;
    ASSERT_TRUE(HashPassword("pw", false, hash));
    db.AdminExecute("insert into tavu_member (id, pass) values ('abc', " + db.Quote(hash) +
                    "), ('def', 'x'), ('ghi', 'x')");
    db.AdminExecute(
        "insert into tavu_flist (id, FID, GROUP_NAME) values ('abc', 'def', NULL), "
        "('abc', 'ghi', 'g')");
    DatabaseSettings settings = db.ServerSettings();
    settings.db_connections = kPoolSize;
    SetDatabaseSettings(settings);
    ASSERT_EQ(1, ConnectDatabase());
  }
};

// Holds `holders` leases at once, each on its own thread, and gives back the
// server's id of each connection held; empty when they were not all held
// together within a few seconds.
std::vector<unsigned long> HoldTogether(int holders) {
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool together = true;
  std::vector<unsigned long> ids(static_cast<size_t>(holders), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < holders; ++t) {
    threads.emplace_back([&, t] {
      DatabaseLease lease;
      unsigned long id = 0;
      try {
        mysqlpp::Query query = lease.connection().query("select connection_id()");
        const mysqlpp::StoreQueryResult result = query.store();
        if (!result.empty()) id = static_cast<unsigned long>(result[0][0]);
      } catch (const mysqlpp::Exception&) {
      }
      std::unique_lock<std::mutex> hold(mutex);
      ids[static_cast<size_t>(t)] = id;
      ++holding;
      changed.notify_all();
      if (!changed.wait_for(hold, std::chrono::seconds(5), [&] { return holding == holders; }))
        together = false;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return together ? ids : std::vector<unsigned long>();
}

TEST_F(PoolTest, EveryConnectionIsHeldByOneLeaseAtATime) {
  const std::vector<unsigned long> ids = HoldTogether(kPoolSize);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kPoolSize)) << "the leases were not held at once";
  EXPECT_EQ(std::set<unsigned long>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::set<unsigned long>(ids.begin(), ids.end()).count(0), 0u);
}

TEST_F(PoolTest, AFullPoolMakesTheNextLeaseWaitForOneToComeBack) {
  std::atomic<bool> givenBack{false};
  std::atomic<bool> sawItGivenBack{false};
  std::thread waiter;
  {
    std::vector<std::unique_ptr<DatabaseLease>> held;
    for (int i = 0; i < kPoolSize; ++i) held.push_back(std::make_unique<DatabaseLease>());
    waiter = std::thread([&] {
      DatabaseLease lease;
      sawItGivenBack = givenBack.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    givenBack = true;
  }
  waiter.join();
  EXPECT_TRUE(sawItGivenBack.load());
}

TEST_F(PoolTest, ConcurrentRequestsGetTheirOwnAnswers) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3 * kPoolSize; ++t) {
    threads.emplace_back([t, &wrong] {
      SessionTable table;
      for (int i = 0; i < 5; ++i) {
        if (t % 3 == 0) {
          Message reply;
          if (SendFriendList("abc", reply, table) != 1 || reply.GetFieldCount() != 6) ++wrong;
        } else if (t % 3 == 1) {
          if (CheckMemberPassword("abc", "pw") != 1) ++wrong;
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
  ASSERT_EQ(HoldTogether(kPoolSize).size(), static_cast<size_t>(kPoolSize));
  TheDatabase().Stop();
  EXPECT_EQ(2, CheckMemberPassword("abc", "pw"));
  TheDatabase().Start();
  // Held together, the leases are on all the connections: each has come
  // back by itself, with a new server connection.
  const std::vector<unsigned long> ids = HoldTogether(kPoolSize);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kPoolSize));
  EXPECT_EQ(std::set<unsigned long>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(1, CheckMemberPassword("abc", "pw"));
}

}  // namespace
