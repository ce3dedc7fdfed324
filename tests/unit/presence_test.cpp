// Presence through the roster: a connection that watches its friends is
// noted when one of them logs in or leaves here or on another node, and told
// each change of state once, with the state at the time it looks. The other
// nodes are a small stand-in of OtherNodes (the real cluster node's side
// has tests against a real nats-server in tests/e2e_cluster).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/event_handle.h"
#include "protocol/command_codes.h"
#include "protocol/feature_mask.h"
#include "protocol/presence_message.h"
#include "session/local_roster.h"
#include "session/other_nodes.h"
#include "session/outbox.h"
#include "session/outbox_table.h"
#include "session/own_session.h"
#include "session/session_table.h"

namespace {

// Answers for the rest of the cluster from the set online alone: a delivery reports failure and an
// announcement goes nowhere. Changing the set tells the roster nothing, so a test must follow the
// change with its own call to PresenceElsewhereChanged.
class FakeNodes : public OtherNodes {
 public:
  bool OnlineElsewhere(const char* id) override { return online.count(id) > 0; }
  bool DeliverElsewhere(const char*, const Message&) override { return false; }
  std::vector<bool> DeliverAllElsewhere(const std::vector<std::string>& ids,
                                        const std::vector<Message>&) override {
    // One false for each id asked, so the answer keeps the length of ids even though nothing is
    // delivered.
    return std::vector<bool>(ids.size(), false);
  }
  void AnnounceLogin(const char*) override {}
  void AnnounceLogout(const char*) override {}
  std::set<std::string> online;
};

// The outbox is given a pointer to wake, so wake is declared first: members are destroyed in
// reverse order and the event outlives the outbox that points to it.
struct Link {
  EventHandle wake;
  Outbox outbox;
  OwnSession own;
  SOCKET socket = INVALID_SOCKET;
};

// Joins a real roster to fake nodes. A test opens connections with Connect, changes who is online,
// and reads through Told what a watcher would be sent. Told consumes the news, so each call covers
// only what happened since the one before.
class PresenceTest : public ::testing::Test {
 protected:
  // The session lock is shared by the whole process, so it is created only if nothing in this test
  // program has done so yet.
  static void SetUpTestSuite() {
    if (!sessionLock.created()) {
      ASSERT_TRUE(sessionLock.Create());
    }
  }

  // Takes a connection through its stages in order: join with only a socket, open its outbox, then
  // log in with an id. The checks here are EXPECT because gtest's ASSERT macros need a function
  // returning void.
  Link& Connect(SOCKET socket, const char* id) {
    // Each Link has its own allocation, so the references handed out and the outbox's pointer to
    // wake stay valid when the vector grows.
    links.push_back(std::make_unique<Link>());
    Link& link = *links.back();
    link.socket = socket;
    EXPECT_TRUE(link.wake.Create(true, false));
    EXPECT_TRUE(link.outbox.Create(&link.wake));
    Session session;
    session.socket = socket;
    link.own.Load(session, roster.Join(session));
    roster.Open(socket, &link.outbox);
    session.authenticated = 1;
    session.SetId(id);
    roster.LogIn(socket, session);
    return link;
  }

  // Only the roster forgets the connection. The Link stays in links until the test ends, so
  // links.back() still means the last one connected, not the last one online.
  void Leave(Link& link) { roster.Leave(link.socket, link.own); }

  // What the watcher's processing thread would tell now: "id on" / "id off".
  std::vector<std::string> Told(Link& watcher) {
    std::vector<std::string> told;
    // TakePresence empties the noted ids and UntoldPresence turns them into changes with their
    // present state, which is why a second call straight after gives an empty list.
    for (const auto& change : roster.UntoldPresence(watcher.socket, watcher.outbox.TakePresence()))
      told.push_back(change.friendId + (change.online ? " on" : " off"));
    return told;
  }

  // The roster is built from the table, the outboxes and the nodes, so it must stay declared after
  // them.
  SessionTable table{100};
  OutboxTable outboxes;
  FakeNodes nodes;
  LocalRoster roster{table, outboxes, &nodes};
  std::vector<std::unique_ptr<Link>> links;
};

using Lines = std::vector<std::string>;

// The three friends cover the three answers: amy is connected here, bob is nowhere, and cat is
// online only on another node.
TEST_F(PresenceTest, AskingTellsTheWholeListOnceThenOnlyChanges) {
  Link& here = Connect(20, "amy");
  nodes.online.insert("cat");
  Link& watcher = Connect(10, "own");
  roster.WatchFriends(watcher.socket, "own", {"amy", "bob", "cat"});
  EXPECT_TRUE(watcher.outbox.HasWaiting()) << "asking sets the wake for the whole list";
  EXPECT_EQ(Told(watcher), (Lines{"amy on", "bob off", "cat on"}));
  EXPECT_EQ(Told(watcher), Lines{}) << "told once";
  EXPECT_FALSE(watcher.outbox.HasWaiting());

  // Asking again starts over.
  roster.WatchFriends(watcher.socket, "own", {"amy", "bob"});
  // amy is told as on again although nothing about her changed: a new list forgets what was told
  // under the old one.
  EXPECT_EQ(Told(watcher), (Lines{"amy on", "bob off"}));
  Leave(here);
  EXPECT_EQ(Told(watcher), Lines{"amy off"});
}

TEST_F(PresenceTest, ChangesHereAndElsewhere) {
  Link& watcher = Connect(10, "own");
  Link& other = Connect(11, "zed");  // watches nobody, is watched by nobody
  roster.WatchFriends(watcher.socket, "own", {"amy", "bob"});
  // Takes the opening list out of the way, so that the steps below see only changes.
  ASSERT_EQ(Told(watcher), (Lines{"amy off", "bob off"}));

  // Set by one step and used by later ones, which capture them by reference.
  Link* amy1 = nullptr;
  Link* amy2 = nullptr;
  struct Step {
    const char* what;
    std::function<void()> act;
    Lines told;
  };
  // The steps build on each other and must keep their order. amy logs in on 30 and 31, and only
  // when both are gone is she told as off. In the flapping step she goes on, off and on between
  // two looks, having last been told as off, so a single "amy on" is due.
  const std::vector<Step> steps = {
      {"log-in", [&] { amy1 = &Connect(30, "amy"); }, {"amy on"}},
      {"second session: still online", [&] { amy2 = &Connect(31, "amy"); }, {}},
      {"first session gone: still online", [&] { Leave(*amy1); }, {}},
      {"last session gone", [&] { Leave(*amy2); }, {"amy off"}},
      {"flapping before a look: the state now, once",
       [&] {
         Link& a = Connect(32, "amy");
         Leave(a);
         Connect(33, "amy");
       },
       {"amy on"}},
      {"flapping back to what was told: nothing",
       [&] {
         // The last Link is the one on socket 33 from the step before; a Connect put in between
         // would make this leave the wrong session.
         Leave(*links.back());
         Connect(34, "amy");
       },
       {}},
      {"on another node",
       [&] {
         // The set changes before the roster hears of it, because the call carries only names and
         // the state has to be asked of the nodes.
         nodes.online.insert("bob");
         roster.PresenceElsewhereChanged({"bob"});
       },
       {"bob on"}},
      {"gone from the other node",
       [&] {
         nodes.online.erase("bob");
         // An id that is on no list is passed along with bob and must add no line.
         roster.PresenceElsewhereChanged({"bob", "nobody"});
       },
       {"bob off"}},
      {"someone nobody here watches", [&] { Connect(35, "eve"); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(Told(watcher), step.told);
    EXPECT_EQ(Told(other), Lines{}) << "a connection that did not ask is told nothing";
    EXPECT_FALSE(other.outbox.HasWaiting());
  }
}

TEST_F(PresenceTest, AFriendAddedIsToldAndOneDeletedNoMore) {
  Link& watcher = Connect(10, "own");
  Link& sameMember = Connect(11, "own");
  Link& notAsking = Connect(12, "own");
  roster.WatchFriends(watcher.socket, "own", {});
  roster.WatchFriends(sameMember.socket, "own", {});
  Connect(20, "amy");

  // amy was online before she was added, so her state is told at once and not at her next change.
  roster.FriendAdded("own", "amy");
  EXPECT_EQ(Told(watcher), Lines{"amy on"});
  EXPECT_EQ(Told(sameMember), Lines{"amy on"}) << "every watching session of the member";
  EXPECT_FALSE(notAsking.outbox.HasWaiting());

  roster.FriendDeleted("own", "amy");
  // The last Link is amy's on socket 20, so her log-out comes after the deletion and must reach
  // neither watcher.
  Leave(*links.back());
  EXPECT_EQ(Told(watcher), Lines{});
  EXPECT_EQ(Told(sameMember), Lines{});

  // A watcher that leaves is noted no more; its socket may come back as a
  // connection that never asked.
  roster.FriendAdded("own", "amy");
  Leave(watcher);
  // Takes over socket 10 from the watcher that left; amy's log-in next would wake it if the old
  // list were still tied to the socket number.
  Link& reused = Connect(10, "new");
  Connect(21, "amy");
  EXPECT_FALSE(reused.outbox.HasWaiting());
  // The session stays logged in and only its watching ends. It has not yet looked since amy was
  // added again and logged in on 21, so the empty result also shows that news left untold before
  // the stop is not told after it.
  roster.StopWatching(sameMember.socket);
  Connect(22, "amy");
  EXPECT_EQ(Told(sameMember), Lines{});
}

TEST(OutboxPresenceTest, NotesCoalesceAndStopWhenClosed) {
  EventHandle wake;
  ASSERT_TRUE(wake.Create(true, false));
  Outbox outbox;
  ASSERT_TRUE(outbox.Create(&wake));
  // A hundred notes, fifty for each name, must come out as two entries. bob is noted first but amy
  // is expected first, so the order is not that of arrival.
  for (int i = 0; i < 100; ++i) outbox.NotePresence(i % 2 ? "amy" : "bob");
  EXPECT_TRUE(wake.WaitFor(0));
  EXPECT_EQ(outbox.TakePresence(), (Lines{"amy", "bob"}));
  EXPECT_TRUE(outbox.TakePresence().empty());
  outbox.Close();
  outbox.NotePresence("amy");
  EXPECT_FALSE(outbox.HasWaiting());
}

TEST(PresenceRecordsTest, LayoutsAndRoundTrips) {
  const Message request = FeatureMask::BuildRequest(FEATURE_PRESENCE, 7);
  EXPECT_EQ(request.GetCommand(), REQ_FEATURES);
  EXPECT_EQ(request.GetParam(), 7);
  // 32 bytes come before the field and the mask takes 4, which makes 36.
  EXPECT_EQ(request.GetWireLength(), 36);
  const unsigned char* b = request.GetBytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 12), 4), "\xB1\xE2\xB4\xC9");
  // The mask travels lowest byte first. The length is given because a string built from the
  // literal alone would end at its first zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 32), 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(FeatureMask::Read(request), FEATURE_PRESENCE);
  EXPECT_EQ(FeatureMask::Read(FeatureMask::BuildReply(0x01020304u)), 0x01020304u);

  struct Case {
    const char* label;
    std::string field;
    uint32_t mask;
  };
  // A short field fills the mask from its low end: bytes 01 02 give 0x01 + 0x02 * 256 = 0x0201,
  // and the missing high bytes count as zero.
  const Case cases[] = {{"one byte", "\x01", 1},
                        {"two bytes", "\x01\x02", 0x0201},
                        {"past four bytes ignored", "\x01\x00\x00\x00\xFF", 1},
                        {"empty", "", 0}};
  for (const Case& c : cases) {
    Message m;
    m.SetCommand(REQ_FEATURES);
    m.AppendBytes(c.field.data(), static_cast<int>(c.field.size()));
    EXPECT_EQ(FeatureMask::Read(m), c.mask) << c.label;
  }
  // Differs from the empty case above, where a field of length zero was appended; here nothing was
  // appended at all.
  Message none;
  none.SetCommand(REQ_FEATURES);
  EXPECT_EQ(FeatureMask::Read(none), 0u) << "no field";

  const Message presence = PresenceMessage::Build("bob", true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(presence.GetBytes() + 12), 4),
            "\xC1\xA2\xBC\xD3");
  EXPECT_EQ(presence.GetWireLength(), 32 + 3 + 1);
  PresenceMessage parsed;
  ASSERT_TRUE(PresenceMessage::Parse(presence, &parsed));
  EXPECT_EQ(parsed.FriendId(), "bob");
  EXPECT_TRUE(parsed.Online());
  // Parses into the object that still holds bob and online, so the checks also show that both old
  // values are replaced.
  ASSERT_TRUE(PresenceMessage::Parse(PresenceMessage::Build(std::string(80, 'x'), false), &parsed));
  EXPECT_EQ(parsed.FriendId().size(), 67u) << "a long id is cut to fit beside its state";
  EXPECT_FALSE(parsed.Online());
}

}  // namespace
