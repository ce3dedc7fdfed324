// tav-admin on a cluster of two real servers joined through the test's own
// nats-server: online lists every node's members, kick ends a member's
// sessions on both nodes, notice reaches the members of both, asked
// through either node's control socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_members/members_support.h"
#include "tests/harness/nats_server.h"

namespace {

using std::chrono::milliseconds;

// Bounds each wait separately: one for every node's join line, then a fresh one for every node's
// status polling, so a slow SetUp can take several times this long.
constexpr milliseconds kJoined{15000};

// Used both when the members are added and when they log in, so the two agree: "kc1" gets
// "pw-kc1".
std::string PasswordOf(const std::string& id) { return "pw-" + id; }

// A final newline adds no empty entry, so "a\nb\n" gives two lines, while an empty line in between
// is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The nodes are declared after the nats-server and so are destroyed before it; the database is
// shared and outlives each test.
class ClusterControlTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because the members stay in the shared database while the nodes and
  // nats-server are new for each test.
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"kc1", "kc2", "kc3"}) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  }

  // Two nodes of this test's own cluster, each with a control socket of
  // its own, both known to each other.
  void SetUp() override {
    ASSERT_TRUE(nats_.Running());
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    for (int n = 1; n <= 2; ++n) {
      ServerOptions options;
      // Both nodes get the same cluster name, the running test's, but differ in node name and
      // control socket.
      options.env = {"TAV_CLUSTER_URL=" + nats_.Url(),
                     std::string("TAV_CLUSTER_NAME=") + test->name(),
                     "TAV_NODE_NAME=node" + std::to_string(n), "TAV_CONTROL_SOCKET=" + SocketOf(n)};
      nodes_.push_back(std::make_unique<ServerProcess>(options));
      ASSERT_TRUE(nodes_.back()->WaitUntilListening());
    }
    // Waiting starts only after both servers are up, so they join side by side.
    for (auto& node : nodes_) ASSERT_TRUE(node->WaitForErrors("cluster: joined", 0, kJoined));
    // Each node counts the other once it has heard its heartbeat.
    for (int n = 1; n <= 2; ++n) {
      const auto deadline = std::chrono::steady_clock::now() + kJoined;
      for (;;) {
        const CommandResult status = Admin(n, {"status"});
        // Having joined is not enough: until this count is 1, a command could miss the other
        // node's members.
        if (status.out.find("cluster connected, 1 other nodes\n") != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "node" << n << " does not know the other: " << status.Describe();
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
  }

  // SetUp and Admin both derive the path here, so they must run within a test, where
  // current_test_info is not null; the node number keeps the two sockets apart.
  std::string SocketOf(int node) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return db_.Dir() + "/" + test->name() + "-" + std::to_string(node) + ".control";
  }

  // tav-admin with the node's control socket.
  CommandResult Admin(int node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TAV_ADMIN_PATH, "--config", db_.AdminConfig()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The environment variable alone selects which node answers; the configuration is the same for
    // both.
    return RunCommand(argv, "", {"TAV_CONTROL_SOCKET=" + SocketOf(node)});
  }

  TestClient On(int node, const std::string& id) {
    // Nodes count from 1 and the vector from 0, so node 2 is nodes_[1].
    return LoggedIn(nodes_[static_cast<size_t>(node - 1)]->Port(), id, PasswordOf(id));
  }

  PrivateDatabase& db_ = PrivateDatabase::Instance();
  NatsServer nats_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
};

TEST_F(ClusterControlTest, OnlineListsTheMembersOfEveryNode) {
  TestClient a = On(1, "kc1");
  TestClient b = On(2, "kc2");
  TestClient c = On(2, "kc3");
  for (int asked = 1; asked <= 2; ++asked) {
    SCOPED_TRACE("asked node" + std::to_string(asked));
    const CommandResult online = Admin(asked, {"online"});
    ASSERT_TRUE(online.Succeeded()) << online.Describe();
    EXPECT_EQ(online.err, "");
    std::vector<std::string> rows;
    // The group captures member and node, such as "kc1\tnode1"; address and time are checked for
    // form only, as the time varies.
    const std::regex row(R"((\S+\tnode\d)\t127\.0\.0\.1\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const std::string& line : Lines(online.out)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, row)) << line;
      rows.push_back(m[1]);
    }
    // Sorted so that the order in which nodes are listed does not matter.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"kc1\tnode1", "kc2\tnode2", "kc3\tnode2"}));
  }
}

TEST_F(ClusterControlTest, KickEndsTheMembersSessionsOnEveryNode) {
  TestClient here = On(1, "kc1");
  TestClient there = On(2, "kc1");
  TestClient other = On(2, "kc2");
  const CommandResult kick = Admin(1, {"kick", "kc1"});
  ASSERT_TRUE(kick.Succeeded()) << kick.Describe();
  // Asked through node 1 alone, the total adds up both nodes: one session on each.
  EXPECT_EQ(kick.out, "2 sessions of member kc1 ended\n");
  EXPECT_TRUE(here.WaitForClose());
  EXPECT_TRUE(there.WaitForClose());
  // Each node says what it ended.
  for (auto& node : nodes_)
    EXPECT_TRUE(node->WaitForErrors("tav-server: 1 session of member kc1 ended by the operator\n"))
        << node->Errors();
  // This member shares node 2 with a kicked session, so it shows that the kick left others there
  // alone.
  EXPECT_TRUE(ExpectNothingWaiting(other));
}

TEST_F(ClusterControlTest, NoticeReachesTheMembersOfEveryNode) {
  TestClient a = On(1, "kc1");
  TestClient b = On(2, "kc2");
  // Asked through node 2, so the member on node 1 is reached only across the cluster.
  const CommandResult notice = Admin(2, {"notice", "maintenance at noon"});
  ASSERT_TRUE(notice.Succeeded()) << notice.Describe();
  EXPECT_EQ(notice.out, "notice sent to 2 members\n");
  for (TestClient* member : {&a, &b})
    EXPECT_TRUE(ExpectMessage(*member, MSG_TALK, 1, {"server", "\x01", "maintenance at noon"}));
}

}  // namespace
