// The roster over a session table, an outbox table and the other nodes of a
// cluster: who is online where, which connection a talk record goes to, and
// what a connection that leaves takes with it. The other nodes are a small
// stand-in of the OtherNodes interface: the roster's own decisions (every
// session here and elsewhere; the announcements in the hold of the change) are
// what is tested, and the real cluster node's side of them has tests of its
// own against a real nats-server (tests/e2e_cluster).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event_handle.h"
#include "protocol/message.h"
#include "protocol/talk_message.h"
#include "session/local_roster.h"
#include "session/other_nodes.h"
#include "session/outbox.h"
#include "session/outbox_table.h"
#include "session/own_session.h"
#include "session/session_table.h"

namespace {

using Handover = Roster::Handover;
using Presence = Roster::Presence;

std::string TextOf(const Message& talk) {
  std::string text;
  return talk.ReadField(talk.GetFieldCount() - 1, &text) ? text : "<unreadable>";
}

// The other nodes: who they have, whether they take talk, and what this
// node told them. Senders on several threads may offer talk at once; the
// rest is set and read on the test's thread.
class FakeNodes : public OtherNodes {
 public:
  bool OnlineElsewhere(const char* id) override { return online.count(id) > 0; }
  bool DeliverElsewhere(const char* id, const Message&) override {
    std::lock_guard<std::mutex> hold(lock);
    offered.push_back(id);
    return online.count(id) > 0 && takes;
  }
  // One line's offers: each id and the text of its talk, as one batch.
  std::vector<bool> DeliverAllElsewhere(const std::vector<std::string>& ids,
                                        const std::vector<Message>& talks) override {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<bool> taken;
    batches.emplace_back();
    for (size_t i = 0; i < ids.size(); ++i) {
      batches.back().push_back(ids[i] + " " + TextOf(talks[i]));
      taken.push_back(online.count(ids[i]) > 0 && takes);
    }
    return taken;
  }
  void AnnounceLogin(const char* id) override { announced.push_back(std::string("in ") + id); }
  void AnnounceLogout(const char* id) override { announced.push_back(std::string("out ") + id); }

  std::set<std::string> online;
  bool takes = true;
  std::vector<std::string> offered;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> announced;
  std::mutex lock;
};

Message Talk(const char* text) { return TalkMessage::Build("sender", 0, 0, text); }

// One connection as the server keeps it: a session in the table, an outbox
// (queueing only: no socket) and the connection's own copy of its session.
struct Link {
  EventHandle wake;
  Outbox outbox;
  OwnSession own;
  SOCKET socket = INVALID_SOCKET;

  // Everything queued for the connection, oldest first.
  std::vector<std::string> Taken() {
    std::vector<std::string> texts;
    Message talk;
    while (outbox.Pop(talk)) texts.push_back(TextOf(talk));
    return texts;
  }
};

class RosterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sessionLock.created()) {
      ASSERT_TRUE(sessionLock.Create());
    }
  }

  // A connection on socket, logged in as id unless id is empty.
  Link& Connect(SOCKET socket, const char* id) {
    links.push_back(std::make_unique<Link>());
    Link& link = *links.back();
    link.socket = socket;
    EXPECT_TRUE(link.wake.Create(true, false));
    EXPECT_TRUE(link.outbox.Create(&link.wake));
    Session session;
    session.socket = socket;
    link.own.Load(session, roster.Join(session));
    roster.Open(socket, &link.outbox);
    if (id[0] != '\0') {
      session.authenticated = 1;
      session.SetId(id);
      roster.LogIn(socket, session);
    }
    return link;
  }

  void Leave(Link& link) { roster.Leave(link.socket, link.own); }

  SessionTable table;
  OutboxTable outboxes;
  FakeNodes nodes;
  LocalRoster roster{table, outboxes, &nodes};
  std::vector<std::unique_ptr<Link>> links;
};

TEST_F(RosterTest, TalkGoesToEverySessionOfTheMember) {
  // Zero sessions here and none elsewhere: nobody takes it (the member is
  // away), and the other nodes were asked.
  EXPECT_EQ(roster.Deliver("amy", Talk("zero")), Handover::kAway);
  EXPECT_EQ(nodes.offered, std::vector<std::string>{"amy"});

  // One session: it takes the line; the other nodes are asked too (the
  // member may be logged in there as well).
  Link& first = Connect(10, "amy");
  nodes.offered.clear();
  EXPECT_EQ(roster.Deliver("amy", Talk("one")), Handover::kReached);
  EXPECT_EQ(first.Taken(), std::vector<std::string>{"one"});
  EXPECT_EQ(nodes.offered, std::vector<std::string>{"amy"});

  // Two sessions, and one that is not logged in: both of the member's take
  // every line, in the order sent; the stranger takes nothing.
  Link& stranger = Connect(12, "");
  Link& second = Connect(11, "amy");
  for (const char* text : {"two", "three"})
    EXPECT_EQ(roster.Deliver("amy", Talk(text)), Handover::kReached) << text;
  EXPECT_EQ(first.Taken(), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(second.Taken(), (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(stranger.Taken().empty());

  // One of them refuses (its processing has ended): the other still takes
  // it, and the member counts as reached.
  first.outbox.Close();
  EXPECT_EQ(roster.Deliver("amy", Talk("four")), Handover::kReached);
  EXPECT_EQ(second.Taken(), std::vector<std::string>{"four"});
  // Both refuse, and nobody elsewhere: not reached.
  second.outbox.Close();
  EXPECT_EQ(roster.Deliver("amy", Talk("five")), Handover::kNotReached);
  // Refused here, taken on another node: reached.
  nodes.online = {"amy"};
  EXPECT_EQ(roster.Deliver("amy", Talk("six")), Handover::kReached);

  // The first one leaves: the second is all there is.
  Leave(first);
  EXPECT_EQ(roster.DeliverHere("amy", Talk("seven")), Handover::kNotReached);
  EXPECT_TRUE(first.Taken().empty());
  EXPECT_TRUE(second.Taken().empty());
}

// Two sessions of one member on real sockets. The older one's peer reads
// nothing and its socket's send side is full from the start; the newer
// one's peer reads. Every line reaches the newer session, in order, while
// the older one takes what its outbox holds and then misses the rest; no
// delivery waits for it.
TEST_F(RosterTest, ASessionThatTakesNothingDoesNotStopTheOthers) {
  constexpr int kLines = 3 * Outbox::kCapacity;
  int frozen[2];
  int live[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, frozen), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, live), 0);
  // Fill the older session's send side until the socket takes no more.
  const std::string filler(4096, 'f');
  for (size_t size : {filler.size(), size_t{1}})
    while (send(frozen[0], filler.data(), size, MSG_DONTWAIT) > 0) {
    }
  Link older;
  Link newer;
  for (auto [link, end] : {std::make_pair(&older, frozen[0]), std::make_pair(&newer, live[0])}) {
    ASSERT_TRUE(link->wake.Create(true, false));
    ASSERT_TRUE(link->outbox.Create(&link->wake, end));
    Session session;
    session.socket = end;
    session.authenticated = 1;
    session.SetId("amy");
    link->socket = end;
    link->own.Load(session, roster.Join(session));
    roster.Open(end, &link->outbox);
  }

  std::string wrote;  // what the newer session's peer read
  for (int i = 0; i < kLines; ++i) {
    const std::string text = "n" + std::to_string(i);
    EXPECT_EQ(roster.Deliver("amy", Talk(text.c_str())), Handover::kReached) << text;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(live[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      wrote.append(buffer, static_cast<size_t>(n));
  }
  // The newer one's socket took every record straight; its outbox holds
  // nothing (the socket had room each time).
  const int record = Talk("n0").GetWireLength();
  std::vector<std::string> got;
  for (size_t at = 0; at + static_cast<size_t>(record) <= wrote.size();) {
    Message talk;
    const int length = static_cast<int>(std::min<size_t>(Message::kRecordSize, wrote.size() - at));
    talk.Assign(reinterpret_cast<const unsigned char*>(wrote.data() + at), length);
    got.push_back(TextOf(talk));
    at += static_cast<size_t>(talk.GetWireLength());
  }
  for (const std::string& text : newer.Taken()) got.push_back(text);
  std::vector<std::string> sent;
  for (int i = 0; i < kLines; ++i) sent.push_back("n" + std::to_string(i));
  EXPECT_EQ(got, sent);
  // The older one holds the first kCapacity lines, in order, and no more.
  const std::vector<std::string> held = older.Taken();
  EXPECT_EQ(held, std::vector<std::string>(sent.begin(), sent.begin() + Outbox::kCapacity));

  roster.Leave(frozen[0], older.own);
  roster.Leave(live[0], newer.own);
  for (int fd : {frozen[0], frozen[1], live[0], live[1]}) close(fd);
}

TEST_F(RosterTest, TalkForAMemberElsewhereGoesToTheOtherNodes) {
  nodes.online = {"bob"};
  EXPECT_EQ(roster.Deliver("bob", Talk("hi")), Handover::kReached);
  nodes.takes = false;  // the node that has him did not answer in time
  EXPECT_EQ(roster.Deliver("bob", Talk("hi")), Handover::kNotReached);
  // From another node: a member here only, never offered back (no session
  // here: away, as far as this node goes).
  nodes.offered.clear();
  EXPECT_EQ(roster.DeliverHere("bob", Talk("hi")), Handover::kAway);
  EXPECT_TRUE(nodes.offered.empty());
  Link& bob = Connect(12, "bob");
  EXPECT_EQ(roster.DeliverHere("bob", Talk("back")), Handover::kReached);
  EXPECT_EQ(bob.Taken(), std::vector<std::string>{"back"});
}

// One line to several recipients: each one's sessions here get their own
// talk first, then the other nodes get one batch of the recipients they
// have, each with its own talk, and each recipient is answered for.
TEST_F(RosterTest, ALinesRecipientsElsewhereAreOfferedInOneBatch) {
  Link& amy = Connect(30, "amy");
  Link& both = Connect(31, "both");
  nodes.online = {"both", "bob", "cat"};
  std::vector<Roster::Recipient> line = {{"amy", Talk("to amy")},
                                         {"bob", Talk("to bob")},
                                         {"nob", Talk("to nob")},
                                         {"both", Talk("to both")},
                                         {"cat", Talk("to cat")}};
  std::vector<Handover> handed;
  roster.DeliverAll(line, handed);
  EXPECT_EQ(handed, (std::vector<Handover>{Handover::kReached, Handover::kReached, Handover::kAway,
                                           Handover::kReached, Handover::kReached}));
  EXPECT_EQ(amy.Taken(), std::vector<std::string>{"to amy"});
  EXPECT_EQ(both.Taken(), std::vector<std::string>{"to both"});
  ASSERT_EQ(nodes.batches.size(), 1u);
  EXPECT_EQ(nodes.batches[0],
            (std::vector<std::string>{"bob to bob", "both to both", "cat to cat"}));
  EXPECT_TRUE(nodes.offered.empty());  // nothing one recipient at a time

  // The nodes take nothing: those here alone are reached; those online
  // elsewhere are not reached, but not away either.
  nodes.takes = false;
  roster.DeliverAll(line, handed);
  EXPECT_EQ(handed,
            (std::vector<Handover>{Handover::kReached, Handover::kNotReached, Handover::kAway,
                                   Handover::kReached, Handover::kNotReached}));
  // A line with nobody elsewhere asks the other nodes nothing.
  nodes.batches.clear();
  roster.DeliverAll({{"amy", Talk("only here")}}, handed);
  EXPECT_EQ(handed, std::vector<Handover>{Handover::kReached});
  EXPECT_TRUE(nodes.batches.empty());
}

TEST_F(RosterTest, PresenceIsHereElsewhereOrNowhere) {
  Connect(20, "here");
  Connect(21, "both");
  Connect(22, "");  // connected, not logged in
  nodes.online = {"both", "away"};
  const struct {
    const char* id;
    Presence presence;
  } cases[] = {
      {"here", Presence::kHere},      {"both", Presence::kHere}, {"away", Presence::kElsewhere},
      {"nobody", Presence::kNowhere}, {"", Presence::kNowhere},  {"her", Presence::kNowhere},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    EXPECT_EQ(roster.Locate(c.id), c.presence) << "id '" << c.id << "'";
    ids.push_back(c.id);
  }
  // A page of friends asks once, for all of them, in order.
  std::vector<bool> online;
  roster.OnlineStates(ids, online);
  ASSERT_EQ(online.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(online[i], cases[i].presence != Presence::kNowhere) << "id '" << ids[i] << "'";
}

TEST_F(RosterTest, LogInAndLeaveAreAnnouncedOnceEach) {
  Link& amy = Connect(30, "amy");
  Link& stranger = Connect(31, "");
  Leave(stranger);  // never logged in: nothing to announce
  Leave(amy);
  EXPECT_EQ(nodes.announced, (std::vector<std::string>{"in amy", "out amy"}));
  EXPECT_FALSE(amy.own.Present());
  Session gone;
  EXPECT_FALSE(roster.FindSession(30, gone));
  // A log-in for a socket whose session is gone changes and announces
  // nothing.
  Session late;
  late.socket = 30;
  late.authenticated = 1;
  late.SetId("amy");
  roster.LogIn(30, late);
  EXPECT_EQ(nodes.announced.size(), 2u);
  EXPECT_EQ(roster.Count(), 0);
}

// The session leaves between a sender's look-up and its hand-over: the
// look-up and the offer share one hold, so the sender either reaches the
// connection before it left or finds nobody, never the next connection that
// was given the same socket number.
TEST_F(RosterTest, ASessionThatLeftIsNotReachedOnItsSocketsNextConnection) {
  Link& amy = Connect(40, "amy");
  amy.outbox.Close();  // its processing has ended; the session is still there
  EXPECT_EQ(roster.Deliver("amy", Talk("closed")), Handover::kNotReached);
  Leave(amy);
  Link& next = Connect(40, "");  // the same socket number, not logged in
  EXPECT_EQ(roster.Deliver("amy", Talk("late")), Handover::kAway);
  EXPECT_TRUE(next.Taken().empty());
  EXPECT_TRUE(amy.Taken().empty());
}

// The same with threads and a real socket: senders keep writing to a member
// while its connection leaves and a stranger's takes its socket number. The
// stranger's peer must never read a record; the member's peer reads only
// whole records.
TEST_F(RosterTest, ALeavingConnectionsSocketIsNeverWrittenForItsNextOwner) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  auto amy = std::make_unique<Link>();
  ASSERT_TRUE(amy->wake.Create(true, false));
  ASSERT_TRUE(amy->outbox.Create(&amy->wake, ends[0]));
  Session session;
  session.socket = ends[0];
  session.authenticated = 1;
  session.SetId("amy");
  amy->own.Load(session, roster.Join(session));
  roster.Open(ends[0], &amy->outbox);

  std::atomic<bool> stop{false};
  std::atomic<int> reached{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 300 && !stop.load(); ++i)
        if (roster.Deliver("amy", Talk("x")) == Handover::kReached) ++reached;
    });
  }
  // Leaves once a line has gone out, as a teardown does: the session and
  // the outbox go, the queue closes, and the socket is given up only when
  // no sender writes on it.
  // The member's peer reads all along, as a client does, so that a write
  // never waits for it.
  std::string wrote;
  std::atomic<bool> left{false};
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      pollfd readable{ends[1], POLLIN, 0};
      if (poll(&readable, 1, 10) > 0) {
        const ssize_t n = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) wrote.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (left.load()) return;  // quiet after the leave: all of it was read
    }
  });
  // A line reached may still wait in the outbox (a sender that found
  // another writing queued it); the connection's processing thread would
  // write it, and does so here.
  while (reached.load() == 0) std::this_thread::yield();
  amy->outbox.WriteWaiting(nullptr);
  roster.Leave(ends[0], amy->own);
  amy->outbox.Close();
  amy->outbox.WaitForSenders();
  left.store(true);
  reader.join();
  // The number is the stranger's from here on.
  Link& stranger = Connect(ends[0], "");
  stop.store(true);
  for (std::thread& sender : senders) sender.join();

  const int record = Talk("x").GetWireLength();
  EXPECT_GT(wrote.size(), 0u);
  EXPECT_EQ(wrote.size() % static_cast<size_t>(record), 0u) << "a record was torn";
  char byte;
  EXPECT_LT(recv(ends[1], &byte, 1, MSG_DONTWAIT), 1) << "written after the leave";
  EXPECT_TRUE(stranger.Taken().empty());
  roster.Leave(ends[0], stranger.own);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace

namespace {

// The operator's listing shows the logged-in sessions alone, with their
// address and log-in time, and ending a member's sessions shuts down every
// socket of that member and no other.
TEST_F(RosterTest, TheOperatorListsLoggedInSessionsAndEndsAMembers) {
  int amyOne[2], amyTwo[2], bob[2], stranger[2];
  for (int* pair : {amyOne, amyTwo, bob, stranger})
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::time_t before = std::time(nullptr);
  Connect(amyOne[0], "amy");
  Connect(amyTwo[0], "amy");
  Connect(bob[0], "bob");
  Connect(stranger[0], "");
  const std::time_t after = std::time(nullptr);

  const std::vector<LoggedInSession> listing = roster.LoggedIn();
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].id, "amy");
  EXPECT_EQ(listing[1].id, "amy");
  EXPECT_EQ(listing[2].id, "bob");
  for (const LoggedInSession& session : listing) {
    EXPECT_GE(session.since, before) << session.id;
    EXPECT_LE(session.since, after) << session.id;
  }

  EXPECT_EQ(roster.EndSessionsOf("nobody"), 0);
  EXPECT_EQ(roster.EndSessionsOf("am"), 0);
  EXPECT_EQ(roster.EndSessionsOf("amy"), 2);
  // Both of amy's peers read the end of the stream; bob's and the
  // stranger's sockets are as they were.
  char byte;
  EXPECT_EQ(recv(amyOne[1], &byte, 1, 0), 0);
  EXPECT_EQ(recv(amyTwo[1], &byte, 1, 0), 0);
  for (int* pair : {bob, stranger}) {
    EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  // The sessions go when their connections leave, as any connection does.
  for (auto& link : links) Leave(*link);
  EXPECT_TRUE(roster.LoggedIn().empty());
  for (int* pair : {amyOne, amyTwo, bob, stranger}) {
    close(pair[0]);
    close(pair[1]);
  }
}

}  // namespace
