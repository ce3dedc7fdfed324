// Three servers on one database, joined through a private nats-server:
// presence in friend lists and sent to watchers, chat across nodes with an
// honest echo, a member on two nodes and on several connections, a node
// killed outright, NATS going away under running nodes and coming back, NATS
// absent at start, and the order of many lines.
//
// The waits for presence are bounded polls of a friend list. Where a bound
// is shorter than the time a silent node takes to be forgotten (3 s), the
// test shows that an announcement did the work, not the expiry.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_node.h"
#include "protocol/chat_echo.h"
#include "protocol/feature_mask.h"
#include "protocol/kept_message.h"
#include "protocol/presence_message.h"
#include "tests/e2e_members/members_support.h"
#include "tests/harness/nats_cluster.h"
#include "tests/harness/nats_server.h"
#include "tests/harness/process_state.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// s01 on node 1 has the members of other nodes as friends (four entries:
// what one friend list reply holds).
const std::vector<std::string> kMembers = {"s01", "l01", "m02", "m03", "two", "nob"};
// Members on node 3 who are nobody's friends, for lines to many at once.
const std::vector<std::string> kCrowd = {"x01", "x02", "x03", "x04", "x05", "x06"};
constexpr milliseconds kAnnounced{2000};  // well inside the 3 s silence
constexpr milliseconds kForgotten{8000};  // the silence, with room
constexpr milliseconds kJoined{15000};

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

Message Chat(const std::vector<std::string>& recipients, const std::string& text, int param = 1) {
  std::vector<std::string> fields;
  for (const std::string& id : recipients) {
    fields.push_back(id);
    fields.push_back(std::string(1, '\x05'));
  }
  fields.push_back(text);
  return MakeRequest(REQ_CHAT, param, fields);
}

// The state of fid in viewer's friend list: FRIEND_ONLINE, FRIEND_OFFLINE,
// or -1 when it is not listed or no list came.
int FriendState(TestClient& viewer, const std::string& fid) {
  const std::optional<std::vector<std::string>> fields = FriendList(viewer);
  if (!fields) return -1;
  for (size_t i = 0; i + 1 < fields->size(); i += 3)
    if ((*fields)[i + 1] == fid) return static_cast<unsigned char>((*fields)[i][0]);
  return -1;
}

// Polls viewer's list until fid shows online (or offline), within bound.
bool WaitForFriend(TestClient& viewer, const std::string& fid, bool online, milliseconds bound) {
  const int wanted = online ? FRIEND_ONLINE : FRIEND_OFFLINE;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const int state = FriendState(viewer, fid);
    if (state == wanted) return true;
    if (state == -1 || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << fid << " did not show " << (online ? "online" : "offline") << " within "
                    << bound.count() << " ms (state " << state << ")";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Sends a chat and checks its echo: the text, then each unreached id with
// its byte.
bool ExpectEcho(TestClient& sender, const std::vector<std::string>& recipients,
                const std::string& text, const std::vector<std::string>& unreached) {
  if (!sender.Send(Chat(recipients, text))) return false;
  std::vector<std::string> echo = {text};
  for (const std::string& id : unreached) {
    echo.push_back(id);
    echo.push_back(std::string(1, '\x05'));
  }
  return ExpectMessage(sender, RES_ECHO, 1, echo);
}

// Whether a talk message with text was waiting on a logged-in connection:
// a probe's echo comes after it, or alone.
bool HasTalkWaiting(TestClient& client, const std::string& text) {
  if (!client.Send(ProbeChat())) return false;
  std::optional<Message> first = client.Read();
  if (!first) return false;
  if (first->GetCommand() == RES_ECHO) return false;
  EXPECT_EQ(CommandName(first->GetCommand()), CommandName(MSG_TALK));
  EXPECT_EQ(Fields(*first), (std::vector<std::string>{"s01", std::string(1, '\x01'), text}));
  EXPECT_TRUE(ExpectMessage(client, RES_ECHO, 99, {"probe"}));
  return true;
}

bool ExpectTalk(TestClient& recipient, const std::string& from, const std::string& text) {
  return ExpectMessage(recipient, MSG_TALK, 5, {from, std::string(1, '\x01'), text});
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once for every suite of this program: they share the database.
    static bool added = false;
    if (added) return;
    added = true;
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    std::string friends;
    for (const std::string& id : kMembers) {
      ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
      if (id != "s01" && id != "l01")
        friends += std::string(friends.empty() ? "" : ",") + "('s01','" + id + "','g')";
    }
    for (const std::string& id : kCrowd) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
    ASSERT_TRUE(db.Sql("INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES " + friends + ";"));
  }

  // A node of this test's cluster; the cluster name is the test's own, so
  // no message of an earlier test's nodes reaches it.
  std::unique_ptr<ServerProcess> StartNode(int number, std::vector<std::string> env = {}) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ServerOptions options;
    options.env = {"TAV_CLUSTER_URL=" + (clusterUrl_.empty() ? nats_.Url() : clusterUrl_),
                   std::string("TAV_CLUSTER_NAME=") + test->name(),
                   "TAV_NODE_NAME=node" + std::to_string(number)};
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto node = std::make_unique<ServerProcess>(options);
    EXPECT_TRUE(node->WaitUntilListening());
    return node;
  }

  void StartNodes() {
    for (int n = 1; n <= 3; ++n) nodes_.push_back(StartNode(n));
    for (auto& node : nodes_) ASSERT_TRUE(node->WaitForErrors("cluster: joined", 0, kJoined));
  }

  int Port(int number) { return nodes_[number - 1]->Port(); }

  TestClient On(int number, const std::string& id) {
    return LoggedIn(Port(number), id, PasswordOf(id));
  }

  NatsServer nats_;
  // The URLs the nodes are given, when not nats_'s.
  std::string clusterUrl_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
};

// The nodes on a NATS cluster of three, each given all three URLs.
class ClusterOnNatsOfThreeTest : public ClusterTest {
 protected:
  ClusterOnNatsOfThreeTest() { clusterUrl_ = natsCluster_.Urls(); }

  NatsCluster natsCluster_;
};

// Sends a line to one member until its echo says reached, by deadline: a
// line reported unreached is never handed over, so only the last one
// arrives.
bool ReachedBy(TestClient& sender, const std::string& to, const std::string& text,
               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!sender.Send(Chat({to}, text))) return false;
    const std::optional<Message> echo = sender.Read();
    if (!echo || echo->GetCommand() != RES_ECHO) {
      ADD_FAILURE() << "no echo for " << text;
      return false;
    }
    if (Fields(*echo).size() == 1) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << text << " to " << to << " not reached in time";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

TEST_F(ClusterTest, LinesReachMembersOnEveryNodeAndTheEchoSaysWhoNot) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient local = On(1, "l01");
  TestClient second = On(2, "m02");
  TestClient third = On(3, "m03");
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
  ASSERT_TRUE(WaitForFriend(sender, "m03", true, kJoined));

  struct Case {
    const char* name;
    std::vector<std::string> to;
    std::vector<std::string> unreached;
    std::vector<TestClient*> reached;
  };
  const std::vector<Case> cases = {
      {"on node 2", {"m02"}, {}, {&second}},
      {"on node 3", {"m03"}, {}, {&third}},
      {"nowhere", {"nob"}, {"nob"}, {}},
      {"on this node", {"l01"}, {}, {&local}},
      {"all at once", {"m02", "nob", "m03", "l01"}, {"nob"}, {&second, &third, &local}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("line ") + c.name;
    ASSERT_TRUE(ExpectEcho(sender, c.to, text, c.unreached));
    for (TestClient* recipient : c.reached) EXPECT_TRUE(ExpectTalk(*recipient, "s01", text));
    for (TestClient* client : {&local, &second, &third}) EXPECT_TRUE(ExpectNothingWaiting(*client));
  }
  // And back: a member on node 3 reaches the sender on node 1.
  ASSERT_TRUE(ExpectEcho(third, {"s01"}, "back", {}));
  EXPECT_TRUE(ExpectMessage(sender, MSG_TALK, 5, {"m03", std::string(1, '\x01'), "back"}));
}

TEST_F(ClusterTest, FriendListShowsMembersOfOtherNodesComeAndGo) {
  StartNodes();
  TestClient viewer = On(1, "s01");
  EXPECT_EQ(FriendState(viewer, "m02"), FRIEND_OFFLINE);
  {
    TestClient second = On(2, "m02");
    TestClient third = On(3, "m03");
    EXPECT_TRUE(WaitForFriend(viewer, "m02", true, kAnnounced));
    EXPECT_TRUE(WaitForFriend(viewer, "m03", true, kAnnounced));
    EXPECT_EQ(FriendState(viewer, "nob"), FRIEND_OFFLINE);
  }
  EXPECT_TRUE(WaitForFriend(viewer, "m02", false, kAnnounced));
  EXPECT_TRUE(WaitForFriend(viewer, "m03", false, kAnnounced));
  // A node that joins late learns who is where from the others' snapshots.
  TestClient second = On(2, "m02");
  EXPECT_TRUE(WaitForFriend(viewer, "m02", true, kAnnounced));
  nodes_.push_back(StartNode(4));
  ASSERT_TRUE(nodes_.back()->WaitForErrors("cluster: joined", 0, kJoined));
  TestClient late = On(4, "s01");
  EXPECT_TRUE(WaitForFriend(late, "m02", true, kAnnounced));
}

TEST_F(ClusterTest, AMemberOnTwoNodesIsReachedOnBothAndOnlineUntilTheLastGoes) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient second = On(2, "two");
  TestClient third = On(3, "two");
  ASSERT_TRUE(WaitForFriend(sender, "two", true, kJoined));
  // The friend list shows the member online once node 1 knows of either
  // session; it learns of each node's on that node's own time. Lines are
  // held to every session once a probe line has reached both.
  bool both = false;
  const auto known = std::chrono::steady_clock::now() + kJoined;
  for (int probe = 0; !both && std::chrono::steady_clock::now() < known; ++probe) {
    const std::string text = "while node 1 learns " + std::to_string(probe);
    ASSERT_TRUE(ExpectEcho(sender, {"two"}, text, {}));
    const bool onSecond = HasTalkWaiting(second, text);
    const bool onThird = HasTalkWaiting(third, text);
    both = onSecond && onThird;
  }
  ASSERT_TRUE(both) << "node 1 never knew of both sessions";

  for (int line = 0; line < 3; ++line) {
    const std::string text = "to both of you " + std::to_string(line);
    ASSERT_TRUE(ExpectEcho(sender, {"two"}, text, {}));
    EXPECT_TRUE(HasTalkWaiting(second, text)) << text;
    EXPECT_TRUE(HasTalkWaiting(third, text)) << text;
  }

  CloseAndWait(*nodes_[1], second);
  EXPECT_EQ(FriendState(sender, "two"), FRIEND_ONLINE);
  ASSERT_TRUE(ExpectEcho(sender, {"two"}, "to the one left", {}));
  EXPECT_TRUE(ExpectTalk(third, "s01", "to the one left"));

  CloseAndWait(*nodes_[2], third);
  EXPECT_TRUE(WaitForFriend(sender, "two", false, kAnnounced));
  EXPECT_TRUE(ExpectEcho(sender, {"two"}, "to nobody", {"two"}));
}

// A member on two connections of node 2 and one of node 1, the sender on
// node 1: every session gets every line, in the order sent, while the
// sender keeps many in flight.
TEST_F(ClusterTest, EverySessionOfAMemberOnTwoNodesGetsEveryLineInOrder) {
  constexpr int kLines = 200;
  nodes_.push_back(StartNode(1));
  nodes_.push_back(StartNode(2));
  for (auto& node : nodes_) ASSERT_TRUE(node->WaitForErrors("cluster: joined", 0, kJoined));
  TestClient sender = On(1, "s01");
  TestClient here = On(1, "two");
  TestClient there = On(2, "two");
  TestClient thereToo = On(2, "two");
  ASSERT_TRUE(WaitForFriend(sender, "two", true, kJoined));
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += RecordBytes(Chat({"two"}, "n" + std::to_string(i)));
  ASSERT_TRUE(sender.SendRaw(burst));
  for (int i = 0; i < kLines; ++i)
    ASSERT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"n" + std::to_string(i)})) << i;
  for (TestClient* session : {&here, &there, &thereToo}) {
    for (int i = 0; i < kLines; ++i)
      ASSERT_TRUE(ExpectTalk(*session, "s01", "n" + std::to_string(i))) << i;
    EXPECT_TRUE(ExpectNothingWaiting(*session));
  }
  // The session on this node goes: the other node's two still get lines.
  CloseAndWait(*nodes_[0], here);
  ASSERT_TRUE(ExpectEcho(sender, {"two"}, "there only", {}));
  EXPECT_TRUE(ExpectTalk(there, "s01", "there only"));
  EXPECT_TRUE(ExpectTalk(thereToo, "s01", "there only"));
}

TEST_F(ClusterTest, AKilledNodesMembersGoOfflineEverywhere) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient second = On(2, "m02");
  TestClient third = On(3, "m03");
  ASSERT_TRUE(WaitForFriend(sender, "m03", true, kJoined));
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));

  ASSERT_TRUE(nodes_[2]->Signal(SIGKILL));
  ASSERT_TRUE(nodes_[2]->WaitForExit());
  EXPECT_TRUE(WaitForFriend(sender, "m03", false, kForgotten));
  EXPECT_TRUE(ExpectEcho(sender, {"m03", "m02"}, "after the kill", {"m03"}));
  EXPECT_TRUE(ExpectTalk(second, "s01", "after the kill"));
  EXPECT_TRUE(nodes_[0]->WaitForErrors("cluster: node node3 went silent"));
}

// The next message on a watching connection is the presence of id, within
// bound: what the other node's announcement brought.
bool ExpectPresence(TestClient& watcher, const std::string& id, bool online,
                    milliseconds bound = kAnnounced) {
  std::optional<Message> m = watcher.Read(bound);
  PresenceMessage presence;
  if (!m || !PresenceMessage::Parse(*m, &presence)) {
    ADD_FAILURE() << "no presence of " << id << " within " << bound.count() << " ms"
                  << (m ? ": got " + CommandName(m->GetCommand()) : std::string());
    return false;
  }
  EXPECT_EQ(presence.FriendId(), id);
  EXPECT_EQ(presence.Online(), online) << id;
  return presence.FriendId() == id && presence.Online() == online;
}

TEST_F(ClusterTest, PresenceOfMembersOnOtherNodesReachesTheirWatchers) {
  StartNodes();
  TestClient third = On(3, "two");
  TestClient watcher = On(1, "s01");
  ASSERT_TRUE(WaitForFriend(watcher, "two", true, kJoined));
  ASSERT_TRUE(watcher.Send(FeatureMask::BuildRequest(FEATURE_PRESENCE, 2)));
  ASSERT_TRUE(ExpectMessage(watcher, RES_FEATURES, 2, {std::string("\x01\0\0\0", 4)}));
  // The whole list, as this node knows it, in id order.
  EXPECT_TRUE(ExpectPresence(watcher, "m02", false));
  EXPECT_TRUE(ExpectPresence(watcher, "m03", false));
  EXPECT_TRUE(ExpectPresence(watcher, "nob", false));
  EXPECT_TRUE(ExpectPresence(watcher, "two", true));

  {
    TestClient second = On(2, "m02");
    EXPECT_TRUE(ExpectPresence(watcher, "m02", true)) << "log-in on another node";
  }
  EXPECT_TRUE(ExpectPresence(watcher, "m02", false)) << "log-out on another node";

  // A member on two nodes is online until the last goes: the second node's
  // log-out of it, then a log-in there, come in the order node 2 sent them.
  TestClient second = On(2, "two");
  CloseAndWait(*nodes_[1], second);
  TestClient m02 = On(2, "m02");
  EXPECT_TRUE(ExpectPresence(watcher, "m02", true)) << "nothing for two before it";
  CloseAndWait(*nodes_[2], third);
  EXPECT_TRUE(ExpectPresence(watcher, "two", false)) << "the last session gone";

  // A node killed outright: its members go away once it is silent.
  TestClient m03 = On(3, "m03");
  EXPECT_TRUE(ExpectPresence(watcher, "m03", true));
  ASSERT_TRUE(nodes_[2]->Signal(SIGKILL));
  ASSERT_TRUE(nodes_[2]->WaitForExit());
  EXPECT_TRUE(ExpectPresence(watcher, "m03", false, kForgotten));
  EXPECT_TRUE(ExpectNothingWaiting(watcher));
}

TEST_F(ClusterTest, AStalledNodeIsUnreachedAndGetsNoLineLateWhenItResumes) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient third = On(3, "m03");
  ASSERT_TRUE(WaitForFriend(sender, "m03", true, kJoined));

  ASSERT_TRUE(nodes_[2]->Signal(SIGSTOP));
  // The signal stops the process a moment later, on a loaded machine later
  // still: the line goes only once it has.
  ASSERT_TRUE(WaitUntilStopped(nodes_[2]->Pid(), seconds(5)));
  // Presence still has m03, but node 3 gives no answer within the wait.
  EXPECT_TRUE(ExpectEcho(sender, {"m03"}, "while stalled", {"m03"}));
  EXPECT_TRUE(WaitForFriend(sender, "m03", false, kForgotten));
  ASSERT_TRUE(nodes_[2]->Signal(SIGCONT));
  EXPECT_TRUE(WaitForFriend(sender, "m03", true, kJoined));
  // Lines to one member arrive in the order sent: the next one coming first
  // shows that the late request was refused, not handed over.
  EXPECT_TRUE(ExpectEcho(sender, {"m03"}, "after", {}));
  EXPECT_TRUE(ExpectTalk(third, "s01", "after"));
}

// Kept lines across nodes: a line to a member logged in nowhere in the
// cluster is kept by the sender's node and handed by the node the member
// comes back to; a member logged in on a node that does not answer is not
// away, and nothing is kept for them.
TEST_F(ClusterTest, ALineKeptByOneNodeIsHandedByAnother) {
  ASSERT_TRUE(PrivateDatabase::Instance().Sql("DELETE FROM tavu_kept;"));
  for (int n = 1; n <= 2; ++n) nodes_.push_back(StartNode(n, {"TAV_OFFLINE_LINES=10"}));
  for (auto& node : nodes_) ASSERT_TRUE(node->WaitForErrors("cluster: joined", 0, kJoined));
  TestClient sender = On(1, "s01");
  ASSERT_TRUE(sender.Send(FeatureMask::BuildRequest(FEATURE_KEPT_ECHO)));
  ASSERT_TRUE(ExpectMessage(sender, RES_FEATURES, 0, {std::string("\x02\0\0\0", 4)}));
  const auto say = [&sender](const std::string& text) {
    ChatEcho echo;
    EXPECT_TRUE(sender.Send(Chat({"m02"}, text)));
    const std::optional<Message> reply = sender.Read();
    EXPECT_TRUE(reply && ChatEcho::Parse(*reply, &echo)) << text;
    return echo;
  };

  // Logged in on node 2, which stops answering: not reached, not kept.
  {
    TestClient away = On(2, "m02");
    ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
    ASSERT_TRUE(nodes_[1]->Signal(SIGSTOP));
    ASSERT_TRUE(WaitUntilStopped(nodes_[1]->Pid(), seconds(5)));
    const ChatEcho stalled = say("while stalled");
    EXPECT_EQ(stalled.Unreached(), std::vector<std::string>{"m02"});
    EXPECT_EQ(stalled.Kept(), std::vector<bool>{false});
    ASSERT_TRUE(nodes_[1]->Signal(SIGCONT));
    CloseAndWait(*nodes_[1], away);
  }
  ASSERT_TRUE(WaitForFriend(sender, "m02", false, kForgotten));
  EXPECT_EQ(SqlRows(PrivateDatabase::Instance(), "SELECT COUNT(*) FROM tavu_kept;"),
            (std::vector<std::vector<std::string>>{{"0"}}));

  // Away everywhere: kept by node 1, and the echo says so.
  for (const char* text : {"first", "second"}) {
    const ChatEcho echo = say(text);
    EXPECT_EQ(echo.Unreached(), std::vector<std::string>{"m02"}) << text;
    EXPECT_EQ(echo.Kept(), std::vector<bool>{true}) << text;
  }
  TestClient back = On(2, "m02");
  ASSERT_TRUE(back.Send(FeatureMask::BuildRequest(FEATURE_KEPT_LINES)));
  ASSERT_TRUE(ExpectMessage(back, RES_FEATURES, 0, {std::string("\x04\0\0\0", 4)}));
  for (const char* text : {"first", "second"}) {
    const std::optional<Message> m = back.Read();
    ASSERT_TRUE(m) << text;
    KeptMessage kept;
    ASSERT_TRUE(KeptMessage::Parse(*m, &kept)) << CommandName(m->GetCommand());
    EXPECT_EQ(kept.Sender(), "s01");
    EXPECT_EQ(kept.Text(), text);
  }
  ASSERT_TRUE(ExpectNothingWaiting(back));
  EXPECT_EQ(SqlRows(PrivateDatabase::Instance(), "SELECT COUNT(*) FROM tavu_kept;"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // Back online: the next line is reached across the nodes, not kept.
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
  EXPECT_TRUE(say("live").Unreached().empty());
  EXPECT_TRUE(ExpectTalk(back, "s01", "live"));
}

// One line to many members on stalled nodes waits once for the whole line,
// not once for each recipient nor for each node: six on one stalled node,
// then members on two stalled nodes. Nothing reported unreached arrives
// when the nodes resume, and the recipient still reachable gets the line.
TEST_F(ClusterTest, ALineToManyOnStalledNodesIsAnsweredInOneWait) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient second = On(2, "m02");
  std::vector<TestClient> crowd;
  for (const std::string& id : kCrowd) crowd.push_back(On(3, id));
  const auto joined = std::chrono::steady_clock::now() + kJoined;
  ASSERT_TRUE(ReachedBy(sender, "m02", "first", joined));
  ASSERT_TRUE(ExpectTalk(second, "s01", "first"));
  for (size_t i = 0; i < kCrowd.size(); ++i) {
    ASSERT_TRUE(ReachedBy(sender, kCrowd[i], "first", joined));
    ASSERT_TRUE(ExpectTalk(crowd[i], "s01", "first"));
  }

  // The echo's time, from the line's sending.
  const auto answeredWithin = [&](const std::vector<std::string>& to, const std::string& text,
                                  const std::vector<std::string>& unreached) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ExpectEcho(sender, to, text, unreached));
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  };
  const milliseconds oneWaitWithRoom(2 * ClusterNode::kDeliveryTimeoutMs);

  ASSERT_TRUE(nodes_[2]->Signal(SIGSTOP));
  ASSERT_TRUE(WaitUntilStopped(nodes_[2]->Pid(), seconds(5)));
  // Six recipients: as many as one line holds.
  EXPECT_LT(answeredWithin(kCrowd, "six", kCrowd), oneWaitWithRoom);
  EXPECT_LT(answeredWithin({"x01", "m02"}, "one of two", {"x01"}), oneWaitWithRoom);
  EXPECT_TRUE(ExpectTalk(second, "s01", "one of two"));

  ASSERT_TRUE(nodes_[1]->Signal(SIGSTOP));
  ASSERT_TRUE(WaitUntilStopped(nodes_[1]->Pid(), seconds(5)));
  const std::vector<std::string> onTwoNodes = {"m02", "x01", "x02", "x03", "x04", "x05"};
  EXPECT_LT(answeredWithin(onTwoNodes, "two nodes", onTwoNodes), oneWaitWithRoom);

  ASSERT_TRUE(nodes_[1]->Signal(SIGCONT));
  ASSERT_TRUE(nodes_[2]->Signal(SIGCONT));
  // The first line each recipient gets now is the first reported reached:
  // the offers made while it was stalled were refused, not handed over.
  const auto resumed = std::chrono::steady_clock::now() + kJoined;
  ASSERT_TRUE(ReachedBy(sender, "m02", "after", resumed));
  EXPECT_TRUE(ExpectTalk(second, "s01", "after"));
  for (size_t i = 0; i < kCrowd.size(); ++i) {
    ASSERT_TRUE(ReachedBy(sender, kCrowd[i], "after", resumed));
    EXPECT_TRUE(ExpectTalk(crowd[i], "s01", "after"));
  }
  EXPECT_TRUE(ExpectNothingWaiting(second));
  for (TestClient& member : crowd) EXPECT_TRUE(ExpectNothingWaiting(member));
}

TEST_F(ClusterTest, NatsGoingAwayLeavesLocalChatAndHealsWhenBack) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient local = On(1, "l01");
  TestClient second = On(2, "m02");
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));

  ASSERT_TRUE(nats_.Stop());
  EXPECT_TRUE(WaitForFriend(sender, "m02", false, kForgotten));
  EXPECT_TRUE(ExpectEcho(sender, {"m02", "l01"}, "while NATS is away", {"m02"}));
  EXPECT_TRUE(ExpectTalk(local, "s01", "while NATS is away"));
  EXPECT_TRUE(ExpectNothingWaiting(second));
  EXPECT_TRUE(nodes_[0]->WaitForErrors("cluster: lost NATS"));

  // Members who come and go meanwhile are known once it is back.
  TestClient third = On(3, "m03");
  ASSERT_TRUE(nats_.Start());
  for (auto& node : nodes_) EXPECT_TRUE(node->WaitForErrors("cluster: back in", 0, kJoined));
  EXPECT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
  EXPECT_TRUE(WaitForFriend(sender, "m03", true, kJoined));
  EXPECT_TRUE(ExpectEcho(sender, {"m02", "m03"}, "NATS is back", {}));
  EXPECT_TRUE(ExpectTalk(second, "s01", "NATS is back"));
  EXPECT_TRUE(ExpectTalk(third, "s01", "NATS is back"));
}

TEST_F(ClusterTest, NodesStartedWithoutNatsServeAloneAndJoinWhenItComes) {
  ASSERT_TRUE(nats_.Stop());
  nodes_.push_back(StartNode(1));
  nodes_.push_back(StartNode(2));
  for (auto& node : nodes_) ASSERT_TRUE(node->WaitForErrors("is not reachable ("));
  TestClient sender = On(1, "s01");
  TestClient local = On(1, "l01");
  TestClient second = On(2, "m02");
  EXPECT_TRUE(ExpectEcho(sender, {"l01", "m02"}, "alone", {"m02"}));
  EXPECT_TRUE(ExpectTalk(local, "s01", "alone"));

  ASSERT_TRUE(nats_.Start());
  for (auto& node : nodes_) ASSERT_TRUE(node->WaitForErrors("cluster: joined", 0, kJoined));
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
  EXPECT_TRUE(ExpectEcho(sender, {"m02"}, "together", {}));
  EXPECT_TRUE(ExpectTalk(second, "s01", "together"));
}

TEST_F(ClusterTest, LinesFromOneSenderArriveInTheOrderSent) {
  constexpr int kLines = 200;
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient second = On(2, "m02");
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
  // Whole records back to back, so the server takes each as a request of
  // its own while many are in flight.
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += RecordBytes(Chat({"m02"}, "n" + std::to_string(i)));
  ASSERT_TRUE(sender.SendRaw(burst));
  for (int i = 0; i < kLines; ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    const std::string text = "n" + std::to_string(i);
    ASSERT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {text}));
    ASSERT_TRUE(ExpectTalk(second, "s01", text));
  }
}

// A sender's lines do not wait for the answers to the line before: with
// node 3 stopped, the lines after one to its member reach theirs at once,
// while the first one's echo still waits for node 3. Every reply comes in
// the order of its request all the same, a friend list among the lines
// too.
TEST_F(ClusterTest, LinesAfterOneToAStalledNodeGoOnAndRepliesKeepTheirOrder) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient local = On(1, "l01");
  TestClient second = On(2, "m02");
  TestClient third = On(3, "m03");
  const auto joined = std::chrono::steady_clock::now() + kJoined;
  ASSERT_TRUE(ReachedBy(sender, "m02", "first", joined));
  ASSERT_TRUE(ExpectTalk(second, "s01", "first"));
  ASSERT_TRUE(ReachedBy(sender, "m03", "first", joined));
  ASSERT_TRUE(ExpectTalk(third, "s01", "first"));

  ASSERT_TRUE(nodes_[2]->Signal(SIGSTOP));
  ASSERT_TRUE(WaitUntilStopped(nodes_[2]->Pid(), seconds(5)));
  std::string burst = RecordBytes(Chat({"m03"}, "to the stalled"));
  burst += RecordBytes(Chat({"l01"}, "here"));
  burst += RecordBytes(Chat({"m02"}, "across"));
  burst += RecordBytes(MakeRequest(REQ_INFO, 7));
  burst += RecordBytes(Chat({"l01"}, "after the list"));
  ASSERT_TRUE(sender.SendRaw(burst));
  ASSERT_TRUE(ExpectTalk(local, "s01", "here"));
  ASSERT_TRUE(ExpectTalk(second, "s01", "across"));
  // Both came before the first line's wait for node 3 is over (half a
  // second from its sending), so its echo, the first reply, is not here:
  // unless this thread was held up for that long.
  EXPECT_EQ(sender.Pending(), 0u);
  EXPECT_TRUE(sender.ExpectSilence(0));

  EXPECT_TRUE(
      ExpectMessage(sender, RES_ECHO, 1, {"to the stalled", "m03", std::string(1, '\x05')}));
  EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"here"}));
  EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"across"}));
  const std::optional<Message> list = sender.Read();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(CommandName(list->GetCommand()), CommandName(RES_FRIENDS));
  EXPECT_EQ(list->GetParam(), 7);
  EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"after the list"}));
  EXPECT_TRUE(ExpectTalk(local, "s01", "after the list"));

  ASSERT_TRUE(nodes_[2]->Signal(SIGCONT));
  // The line reported unreached never arrives: the next one is the first.
  ASSERT_TRUE(ReachedBy(sender, "m03", "resumed", std::chrono::steady_clock::now() + kJoined));
  EXPECT_TRUE(ExpectTalk(third, "s01", "resumed"));
}

// A client that sends a line to another node and shuts its sending side
// still gets the line's echo, which came after its last request.
TEST_F(ClusterTest, TheEchoOfALastLineComesAfterTheSenderStoppedSending) {
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient second = On(2, "m02");
  ASSERT_TRUE(ReachedBy(sender, "m02", "first", std::chrono::steady_clock::now() + kJoined));
  ASSERT_TRUE(ExpectTalk(second, "s01", "first"));
  ASSERT_TRUE(sender.Send(Chat({"m02"}, "last")));
  ASSERT_TRUE(sender.ShutdownWrite());
  EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"last"}));
  EXPECT_TRUE(ExpectTalk(second, "s01", "last"));
}

TEST_F(ClusterTest, CredentialsReachNatsAndNoLog) {
  const std::string password = "pa55-w0rd-in-no-log";
  NatsOptions demanding;
  demanding.user = "tav";
  demanding.password = password;
  NatsServer guarded(demanding);
  ASSERT_TRUE(guarded.Running());
  const std::vector<std::string> credentials = {"TAV_CLUSTER_URL=" + guarded.Url(),
                                                "TAV_CLUSTER_USER=tav",
                                                "TAV_CLUSTER_PASSWORD=" + password};
  nodes_.push_back(StartNode(1, credentials));
  nodes_.push_back(StartNode(2, credentials));
  for (auto& node : nodes_) ASSERT_TRUE(node->WaitForErrors("cluster: joined", 0, kJoined));
  TestClient sender = On(1, "s01");
  TestClient second = On(2, "m02");
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
  EXPECT_TRUE(ExpectEcho(sender, {"m02"}, "signed in", {}));
  EXPECT_TRUE(ExpectTalk(second, "s01", "signed in"));
  // With a wrong password the server serves its own members and keeps
  // trying, saying why.
  ServerOptions wrong;
  wrong.env = {"TAV_CLUSTER_URL=" + guarded.Url(), "TAV_CLUSTER_USER=tav",
               "TAV_CLUSTER_PASSWORD=not-" + password};
  nodes_.push_back(std::make_unique<ServerProcess>(wrong));
  ASSERT_TRUE(nodes_.back()->WaitUntilListening());
  EXPECT_TRUE(nodes_.back()->WaitForErrors("is not reachable"));
  TestClient alone = LoggedIn(nodes_.back()->Port(), "m03", PasswordOf("m03"));
  EXPECT_TRUE(ExpectEcho(alone, {"s01"}, "alone", {"s01"}));
  for (auto& node : nodes_) {
    EXPECT_EQ(node->Output().find(password), std::string::npos);
    EXPECT_EQ(node->Errors().find(password), std::string::npos) << node->Errors();
  }
}

// Each nats-server of the three stopped in turn (every node's own one among
// them, whichever it picked): no node forgets another (members stay online
// elsewhere), and lines between all three nodes go on within a second.
TEST_F(ClusterOnNatsOfThreeTest, StoppingAnyOneNatsServerLeavesTheClusterWhole) {
  constexpr milliseconds kWithinASecond{1000};
  ASSERT_TRUE(natsCluster_.Routed());
  StartNodes();
  TestClient sender = On(1, "s01");
  TestClient second = On(2, "m02");
  TestClient third = On(3, "m03");
  ASSERT_TRUE(WaitForFriend(sender, "m02", true, kJoined));
  ASSERT_TRUE(WaitForFriend(sender, "m03", true, kJoined));

  for (int stopped = 0; stopped < NatsCluster::kServers; ++stopped) {
    SCOPED_TRACE("nats-server " + std::to_string(stopped) + " stopped");
    ASSERT_TRUE(natsCluster_.Server(stopped).Stop());
    const auto deadline = std::chrono::steady_clock::now() + kWithinASecond;
    const std::string text = "past stop " + std::to_string(stopped);
    EXPECT_TRUE(ReachedBy(sender, "m02", text, deadline));
    EXPECT_TRUE(ExpectTalk(second, "s01", text));
    EXPECT_TRUE(ReachedBy(sender, "m03", text, deadline));
    EXPECT_TRUE(ExpectTalk(third, "s01", text));
    EXPECT_TRUE(ReachedBy(third, "m02", "3 to 2", deadline));
    EXPECT_TRUE(ExpectMessage(second, MSG_TALK, 5, {"m03", std::string(1, '\x01'), "3 to 2"}));
    for (TestClient* client : {&second, &third}) EXPECT_TRUE(ExpectNothingWaiting(*client));
    ASSERT_TRUE(natsCluster_.Server(stopped).Start());
    ASSERT_TRUE(natsCluster_.Routed());
  }
  EXPECT_EQ(FriendState(sender, "m02"), FRIEND_ONLINE);
  EXPECT_EQ(FriendState(sender, "m03"), FRIEND_ONLINE);
  for (auto& node : nodes_) {
    // Every node lost its own nats-server once and moved to another.
    EXPECT_NE(node->Errors().find("cluster: lost NATS"), std::string::npos) << node->Errors();
    EXPECT_NE(node->Errors().find("cluster: back in"), std::string::npos) << node->Errors();
    EXPECT_EQ(node->Errors().find("went silent"), std::string::npos) << node->Errors();
  }
}

// A node stopped with SIGTERM or SIGINT says goodbye: the others count its
// members away at once, well before its silence would (3 s).
TEST_F(ClusterTest, ANodeStoppedBySignalIsForgottenAtOnce) {
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
    nodes_.clear();
    StartNodes();
    TestClient sender = On(1, "s01");
    TestClient third = On(3, "m03");
    ASSERT_TRUE(WaitForFriend(sender, "m03", true, kJoined));
    ASSERT_TRUE(nodes_[2]->Signal(signalNumber));
    ASSERT_TRUE(nodes_[2]->WaitForExit());
    EXPECT_TRUE(WaitForFriend(sender, "m03", false, milliseconds(1000)));
  }
}

}  // namespace
