// Two ClusterNodes in this process on the test's own nats-server: the
// offers of one line to many recipients answered together, and the
// goodbye of a node that stops.
#include "cluster/cluster_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/message_builders.h"
#include "tests/harness/nats_server.h"

namespace {

using std::chrono::milliseconds;

// The receiving node's members: who takes a line, who refuses it, and one
// whose connection holds the delivery past the sender's wait.
std::mutex handedLock;
std::multiset<std::string> handed;
// What each taken talk said, as "id text".
std::multiset<std::string> handedTexts;
bool TakeTalk(const char* id, const Message& talk) {
  const std::string who = id;
  if (who.rfind("slow", 0) == 0) std::this_thread::sleep_for(milliseconds(700));
  if (who.rfind("full", 0) == 0) return false;
  std::string text;
  talk.ReadField(talk.GetFieldCount() - 1, &text);
  std::lock_guard<std::mutex> hold(handedLock);
  handed.insert(who);
  handedTexts.insert(who + " " + text);
  return true;
}

ClusterSettings Settings(const NatsServer& nats, const std::string& node) {
  ClusterSettings settings;
  settings.url = nats.Url();
  settings.name = "nodetest";
  settings.node = node;
  return settings;
}

// Polls until what holds, within bound.
template <typename Condition>
bool Within(milliseconds bound, Condition what) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!what()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class ClusterNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Running());
    std::string error;
    ASSERT_TRUE(sender_.Start(Settings(nats_, "sender"), TakeTalk, error)) << error;
    ASSERT_TRUE(receiver_.Start(Settings(nats_, "receiver"), TakeTalk, error)) << error;
    std::lock_guard<std::mutex> hold(handedLock);
    handed.clear();
    handedTexts.clear();
  }

  // Logs ids in on the receiver and waits until the sender can reach them.
  void LogInOnReceiver(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) receiver_.AnnounceLogin(id.c_str());
    for (const std::string& id : ids)
      ASSERT_TRUE(Within(milliseconds(5000), [&] { return sender_.OnlineElsewhere(id.c_str()); }))
          << id;
  }

  NatsServer nats_;
  ClusterNode sender_;
  ClusterNode receiver_;
};

TEST_F(ClusterNodeTest, ALinesOffersGoOutTogetherAndEachRecipientIsAnswered) {
  LogInOnReceiver({"r1", "r2", "full1", "r3"});
  const Message talk = MakeRequest(MSG_TALK, 5, {"s01", std::string(1, '\x01'), "hi"});
  const std::vector<bool> taken =
      sender_.DeliverAllElsewhere({"r1", "nob", "r2", "full1", "", "r3"}, talk);
  EXPECT_EQ(taken, (std::vector<bool>{true, false, true, false, false, true}));
  std::lock_guard<std::mutex> hold(handedLock);
  EXPECT_EQ(handed, (std::multiset<std::string>{"r1", "r2", "r3"}));
}

// Each recipient's own talk goes to every node that has the member: one
// on two nodes gets it on both, and is reached when either takes it.
TEST_F(ClusterNodeTest, EachRecipientsTalkGoesToEveryNodeThatHasThem) {
  ClusterNode third;
  std::string error;
  ASSERT_TRUE(third.Start(Settings(nats_, "third"), TakeTalk, error)) << error;
  third.AnnounceLogin("both");
  third.AnnounceLogin("full2");
  LogInOnReceiver({"both", "r1"});
  ASSERT_TRUE(Within(milliseconds(5000), [&] { return sender_.OnlineElsewhere("full2"); }));

  const auto talk = [](const char* text) {
    return MakeRequest(MSG_TALK, 5, {"s01", std::string(1, '\x01'), text});
  };
  // The sender may know "both" on one node only so far: the line is sent
  // again until both nodes took it.
  std::vector<bool> taken;
  ASSERT_TRUE(Within(milliseconds(5000), [&] {
    {
      std::lock_guard<std::mutex> hold(handedLock);
      handed.clear();
      handedTexts.clear();
    }
    taken = sender_.DeliverAllElsewhere({"r1", "both", "full2"},
                                        {talk("to r1"), talk("to both"), talk("to full2")});
    std::lock_guard<std::mutex> hold(handedLock);
    return handed.count("both") == 2;
  }));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));
  std::lock_guard<std::mutex> hold(handedLock);
  EXPECT_EQ(handedTexts, (std::multiset<std::string>{"r1 to r1", "both to both", "both to both"}));
}

// Recipients whose node holds each delivery past the wait: the line waits
// once for all of them, not once for each.
TEST_F(ClusterNodeTest, RecipientsOnAStalledNodeCostOneWaitForTheLine) {
  LogInOnReceiver({"slow1", "slow2", "slow3", "slow4"});
  const Message talk = MakeRequest(MSG_TALK, 5, {"s01", std::string(1, '\x01'), "late"});
  const auto start = std::chrono::steady_clock::now();
  const std::vector<bool> taken =
      sender_.DeliverAllElsewhere({"slow1", "slow2", "slow3", "slow4"}, talk);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(taken, std::vector<bool>(4, false));
  EXPECT_LT(waited, milliseconds(2 * ClusterNode::kDeliveryTimeoutMs));
}

// A member shown online elsewhere is reachable from that moment: the line
// sent at once is taken, not refused by a node that has not heard this
// one's clock yet. Each round a fresh node joins with the member on it.
TEST_F(ClusterNodeTest, AMemberShownOnlineIsReachedAtOnce) {
  const Message talk = MakeRequest(MSG_TALK, 5, {"s01", std::string(1, '\x01'), "now"});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "new" + std::to_string(round);
    ClusterNode joining;
    std::string error;
    ASSERT_TRUE(joining.Start(Settings(nats_, "joining"), TakeTalk, error)) << error;
    joining.AnnounceLogin(id.c_str());
    ASSERT_TRUE(Within(milliseconds(5000), [&] { return sender_.OnlineElsewhere(id.c_str()); }));
    EXPECT_TRUE(sender_.DeliverElsewhere(id.c_str(), talk));
    EXPECT_EQ(sender_.DeliverAllElsewhere({id}, talk), std::vector<bool>{true});
  }
}

// Stop says goodbye: the other node counts the members away at once, well
// before a silent node is forgotten.
TEST_F(ClusterNodeTest, AStoppedNodesMembersAreAwayAtOnce) {
  LogInOnReceiver({"r1"});
  receiver_.Stop();
  EXPECT_TRUE(Within(ClusterNode::kSilence / 3, [&] { return !sender_.OnlineElsewhere("r1"); }));
  const Message talk = MakeRequest(MSG_TALK, 5, {"s01", std::string(1, '\x01'), "gone"});
  EXPECT_EQ(sender_.DeliverAllElsewhere({"r1"}, talk), std::vector<bool>{false});
}

}  // namespace
