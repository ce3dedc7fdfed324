// Two ClusterNodes in this process on the test's own nats-server: the
// offers of one line to many recipients answered together, and the
// goodbye of a node that stops.
#include "cluster/cluster_node.h"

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
// The same, in the order taken.
std::vector<std::string> handedInOrder;
bool TakeTalk(const char* id, const Message& talk) {
  const std::string who = id;
  if (who.rfind("slow", 0) == 0) std::this_thread::sleep_for(milliseconds(700));
  if (who.rfind("full", 0) == 0) return false;
  std::string text;
  talk.ReadField(talk.GetFieldCount() - 1, &text);
  std::lock_guard<std::mutex> hold(handedLock);
  handed.insert(who);
  handedTexts.insert(who + " " + text);
  handedInOrder.push_back(who + " " + text);
  return true;
}

// The answers to one line's offers as the node passes them on, awaited as
// a sender does: until every offer is answered or the wait is over.
class WaitingSink : public OfferSink {
 public:
  explicit WaitingSink(size_t recipients)
      : deadline_(std::chrono::steady_clock::now() + milliseconds(ClusterNode::kDeliveryTimeoutMs)),
        taken_(recipients, false) {}
  void Expect(int offers) override {
    std::lock_guard<std::mutex> hold(lock_);
    left_ = offers;
  }
  bool Answer(size_t index, bool taken) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!closed_ && index < taken_.size() && taken) taken_[index] = true;
    return CountLocked();
  }
  bool Unsent() override {
    std::lock_guard<std::mutex> hold(lock_);
    return CountLocked();
  }
  // Element i: whether a node took recipient i's talk in time.
  std::vector<bool> Await() {
    std::unique_lock<std::mutex> hold(lock_);
    answered_.wait_until(hold, deadline_, [this] { return left_ <= 0; });
    closed_ = true;
    return taken_;
  }

 private:
  bool CountLocked() {
    const bool last = --left_ == 0;
    answered_.notify_all();
    return last;
  }

  const std::chrono::steady_clock::time_point deadline_;
  std::mutex lock_;
  std::condition_variable answered_;
  std::vector<bool> taken_;
  int left_ = 0;
  bool closed_ = false;
};

// One line from node: talks[i] offered for ids[i], the answers awaited.
std::vector<bool> Deliver(ClusterNode& node, const std::vector<std::string>& ids,
                          const std::vector<Message>& talks) {
  const auto sink = std::make_shared<WaitingSink>(ids.size());
  if (!node.OfferAll(ids, talks, sink)) return std::vector<bool>(ids.size(), false);
  return sink->Await();
}

std::vector<bool> Deliver(ClusterNode& node, const std::vector<std::string>& ids,
                          const Message& talk) {
  return Deliver(node, ids, std::vector<Message>(ids.size(), talk));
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
    handedInOrder.clear();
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
  const std::vector<bool> taken = Deliver(sender_, {"r1", "nob", "r2", "full1", "", "r3"}, talk);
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
    taken = Deliver(sender_, {"r1", "both", "full2"},
                    {talk("to r1"), talk("to both"), talk("to full2")});
    std::lock_guard<std::mutex> hold(handedLock);
    return handed.count("both") == 2;
  }));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));
  std::lock_guard<std::mutex> hold(handedLock);
  EXPECT_EQ(handedTexts, (std::multiset<std::string>{"r1 to r1", "both to both", "both to both"}));
}

// A sender's lines offered one after another, none waiting for the one
// before: each is answered into its own sink, and the receiving node takes
// them in the order offered.
TEST_F(ClusterNodeTest, LinesOfferedWithoutWaitingArriveInOrderAndAreEachAnswered) {
  LogInOnReceiver({"r1", "r2"});
  constexpr int kLines = 500;
  std::vector<std::shared_ptr<WaitingSink>> sinks;
  std::vector<std::string> sent;
  for (int i = 0; i < kLines; ++i) {
    const std::string id = i % 3 == 0 ? "r2" : "r1";
    const std::string text = "line " + std::to_string(i);
    sinks.push_back(std::make_shared<WaitingSink>(1));
    ASSERT_TRUE(
        sender_.OfferAll({id}, {MakeRequest(MSG_TALK, 5, {"s01", "\x01", text})}, sinks.back()));
    sent.push_back(id + " " + text);
  }
  for (int i = 0; i < kLines; ++i)
    EXPECT_EQ(sinks[i]->Await(), std::vector<bool>{true}) << "line " << i;
  std::lock_guard<std::mutex> hold(handedLock);
  EXPECT_EQ(handedInOrder, sent);
}

// Recipients whose node holds each delivery past the wait: the line waits
// once for all of them, not once for each.
TEST_F(ClusterNodeTest, RecipientsOnAStalledNodeCostOneWaitForTheLine) {
  LogInOnReceiver({"slow1", "slow2", "slow3", "slow4"});
  const Message talk = MakeRequest(MSG_TALK, 5, {"s01", std::string(1, '\x01'), "late"});
  const auto start = std::chrono::steady_clock::now();
  const std::vector<bool> taken = Deliver(sender_, {"slow1", "slow2", "slow3", "slow4"}, talk);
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
    EXPECT_EQ(Deliver(sender_, {id}, talk), std::vector<bool>{true});
  }
}

// Stop says goodbye: the other node counts the members away at once, well
// before a silent node is forgotten.
TEST_F(ClusterNodeTest, AStoppedNodesMembersAreAwayAtOnce) {
  LogInOnReceiver({"r1"});
  receiver_.Stop();
  EXPECT_TRUE(Within(ClusterNode::kSilence / 3, [&] { return !sender_.OnlineElsewhere("r1"); }));
  const Message talk = MakeRequest(MSG_TALK, 5, {"s01", std::string(1, '\x01'), "gone"});
  EXPECT_EQ(Deliver(sender_, {"r1"}, talk), std::vector<bool>{false});
}

}  // namespace
