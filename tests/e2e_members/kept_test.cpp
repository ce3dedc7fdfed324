// Lines kept for members who are away, through the real server: a line to a
// member logged in nowhere is kept (and the echo says so to a sender's
// client that asked), handed after log-in to a client of theirs that asks,
// oldest first with the time it was sent, once; the limit drops the oldest
// and says so; old lines expire; a server killed between handing a line and
// removing it hands it again; and a client that never asks sees the very
// bytes it sees with kept lines off.
//
// Absence is proven with a probe chat: whatever a connection was sent before
// the probe's echo came before it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/chat_echo.h"
#include "protocol/feature_mask.h"
#include "protocol/kept_message.h"
#include "tests/db/database_test_support.h"
#include "tests/e2e_members/members_support.h"

namespace {

const std::vector<std::string> kMembers = {"amy", "bob", "cat", "old"};

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

constexpr uint32_t kKept = FEATURE_KEPT_ECHO | FEATURE_KEPT_LINES;

// A kept line as the client read it: "sender: text".
struct Handed {
  std::string line;
  int64_t sentAt;
};

class KeptLinesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const std::string& id : kMembers) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  }

  void SetUp() override { ASSERT_TRUE(PrivateDatabase::Instance().Sql("DELETE FROM tavu_kept;")); }

  static std::unique_ptr<ServerProcess> Start(int lines, int days = 7) {
    ServerOptions options;
    options.env = {"TAV_OFFLINE_LINES=" + std::to_string(lines),
                   "TAV_OFFLINE_DAYS=" + std::to_string(days)};
    auto server = std::make_unique<ServerProcess>(options);
    EXPECT_TRUE(server->WaitUntilListening());
    return server;
  }

  static TestClient On(ServerProcess& server, const std::string& id) {
    return LoggedIn(server.Port(), id, PasswordOf(id));
  }

  // Turns the additions in mask on and checks the reply says which are.
  static bool Ask(TestClient& client, uint32_t mask, uint32_t on) {
    if (!client.Send(FeatureMask::BuildRequest(mask, 7))) return false;
    std::optional<Message> reply = client.Read();
    if (!reply || reply->GetCommand() != RES_FEATURES) {
      ADD_FAILURE() << "no RES_FEATURES";
      return false;
    }
    EXPECT_EQ(FeatureMask::Read(*reply), on);
    return FeatureMask::Read(*reply) == on;
  }

  // The kept lines a client is handed, read up to a probe's echo.
  static std::optional<std::vector<Handed>> HandedLines(TestClient& client) {
    if (!client.Send(ProbeChat())) return std::nullopt;
    std::vector<Handed> handed;
    for (;;) {
      std::optional<Message> m = client.Read();
      if (!m) {
        ADD_FAILURE() << "no echo of the probe";
        return std::nullopt;
      }
      if (m->GetCommand() == RES_ECHO && m->GetParam() == 99) return handed;
      KeptMessage kept;
      if (!KeptMessage::Parse(*m, &kept)) {
        ADD_FAILURE() << "unexpected " << CommandName(m->GetCommand());
        return std::nullopt;
      }
      handed.push_back({kept.Sender() + ": " + kept.Text(), kept.SentAt()});
    }
  }

  static std::vector<std::string> LinesOf(const std::vector<Handed>& handed) {
    std::vector<std::string> lines;
    for (const Handed& h : handed) lines.push_back(h.line);
    return lines;
  }

  // Sends a chat line and returns its echo, parsed.
  static ChatEcho Say(TestClient& client, std::initializer_list<std::string> fields,
                      int param = 5) {
    ChatEcho echo;
    EXPECT_TRUE(client.Send(MakeRequest(REQ_CHAT, param, fields)));
    std::optional<Message> reply = client.Read();
    EXPECT_TRUE(reply && ChatEcho::Parse(*reply, &echo));
    return echo;
  }

  static int KeptRows(const std::string& id) {
    std::optional<std::string> n =
        PrivateDatabase::Instance().Sql("SELECT COUNT(*) FROM tavu_kept WHERE id = '" + id + "';");
    return n ? std::stoi(*n) : -1;
  }
};

TEST_F(KeptLinesTest, AwayMembersGetTheirLinesAfterLogInInOrderWithTheirTimesOnce) {
  auto server = Start(10);
  TestClient amy = On(*server, "amy");
  ASSERT_TRUE(Ask(amy, kKept | FEATURE_PRESENCE, kKept | FEATURE_PRESENCE));
  TestClient cat = On(*server, "cat");
  const int64_t before = static_cast<int64_t>(std::time(nullptr));

  // bob is away: kept, and the echo marks him; zed is no member: not
  // kept; cat is here: reached, not listed.
  ChatEcho echo = Say(amy, {"bob", "\x01", "zed", "\x02", "cat", "\x03", "one"});
  EXPECT_EQ(echo.Unreached(), (std::vector<std::string>{"bob", "zed"}));
  EXPECT_EQ(echo.Kept(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(echo.Cut());
  ASSERT_TRUE(ExpectMessage(cat, MSG_TALK, 3, {"amy", "\x05", "one"}));
  // The sender's client turns the marking off: the same line echoes as an
  // old client sees it, and is kept all the same.
  ASSERT_TRUE(Ask(amy, FEATURE_PRESENCE, FEATURE_PRESENCE));
  ASSERT_TRUE(amy.Send(MakeRequest(REQ_CHAT, 6, {"bob", "\x01", "two"})));
  std::optional<Message> plain = amy.Read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetReservedByte(), 0);
  // Presence said cat is online before; nothing else is waiting.
  ASSERT_TRUE(Ask(amy, kKept, kKept));
  echo = Say(amy, {"bob", "\x01", "three"});
  EXPECT_EQ(echo.Kept(), std::vector<bool>{true});
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(KeptRows("bob"), 3);

  // bob logs in without asking: nothing is handed, the lines stay.
  TestClient bob = On(*server, "bob");
  EXPECT_TRUE(ExpectNothingWaiting(bob));
  EXPECT_EQ(KeptRows("bob"), 3);
  // Asking for presence or the echo's marks hands nothing either.
  ASSERT_TRUE(Ask(bob, FEATURE_PRESENCE, FEATURE_PRESENCE));
  TestClient bobToo = On(*server, "bob");
  ASSERT_TRUE(
      Ask(bobToo, FEATURE_PRESENCE | FEATURE_KEPT_ECHO, FEATURE_PRESENCE | FEATURE_KEPT_ECHO));
  std::optional<std::vector<Handed>> handed = HandedLines(bobToo);
  ASSERT_TRUE(handed);
  for (const Handed& h : *handed) ADD_FAILURE() << "handed without asking: " << h.line;

  // Asking for them hands them, oldest first, each with its time; the
  // session that asked gets them, the other one nothing.
  ASSERT_TRUE(Ask(bobToo, kKept, kKept));
  handed = HandedLines(bobToo);
  ASSERT_TRUE(handed);
  EXPECT_EQ(LinesOf(*handed), (std::vector<std::string>{"amy: one", "amy: two", "amy: three"}));
  for (const Handed& h : *handed) {
    EXPECT_GE(h.sentAt, before) << h.line;
    EXPECT_LE(h.sentAt, after) << h.line;
  }
  EXPECT_TRUE(ExpectNothingWaiting(bob));
  EXPECT_EQ(KeptRows("bob"), 0);
  // Once: asking again, or from the other session, hands nothing more.
  ASSERT_TRUE(Ask(bobToo, kKept, kKept));
  ASSERT_TRUE(Ask(bob, kKept, kKept));
  for (TestClient* client : {&bob, &bobToo}) {
    handed = HandedLines(*client);
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->empty());
  }
  // While bob is logged in, lines reach him live and none is kept.
  echo = Say(amy, {"bob", "\x01", "live"});
  EXPECT_TRUE(echo.Unreached().empty());
  EXPECT_EQ(KeptRows("bob"), 0);
}

// Past offline_lines the oldest go first, and the event log says so.
TEST_F(KeptLinesTest, TheLimitDropsTheOldestAndSaysSo) {
  auto server = Start(3);
  TestClient amy = On(*server, "amy");
  for (const char* text : {"1", "2", "3", "4", "5"}) Say(amy, {"bob", "\x01", text});
  EXPECT_TRUE(server->WaitForErrors(
      "tav-server: the oldest line kept for member bob dropped: 3 kept already (offline_lines)"));
  EXPECT_EQ(KeptRows("bob"), 3);
  TestClient bob = On(*server, "bob");
  ASSERT_TRUE(Ask(bob, kKept, kKept));
  std::optional<std::vector<Handed>> handed = HandedLines(bob);
  ASSERT_TRUE(handed);
  EXPECT_EQ(LinesOf(*handed), (std::vector<std::string>{"amy: 3", "amy: 4", "amy: 5"}));
}

// A line offline_days old is never handed, and goes at the hand-over.
TEST_F(KeptLinesTest, OldLinesExpire) {
  auto server = Start(10, 2);
  TestClient amy = On(*server, "amy");
  for (const char* text : {"stale", "older", "fresh"}) Say(amy, {"bob", "\x01", text});
  // Sent two days ago (to the second), and a day and a bit ago.
  ASSERT_TRUE(PrivateDatabase::Instance().Sql(
      "UPDATE tavu_kept SET sent_at = sent_at - 2 * 86400 WHERE text = 'stale';"
      "UPDATE tavu_kept SET sent_at = sent_at - 86400 - 3600 WHERE text = 'older';"));
  TestClient bob = On(*server, "bob");
  ASSERT_TRUE(Ask(bob, kKept, kKept));
  std::optional<std::vector<Handed>> handed = HandedLines(bob);
  ASSERT_TRUE(handed);
  EXPECT_EQ(LinesOf(*handed), (std::vector<std::string>{"amy: older", "amy: fresh"}));
  EXPECT_EQ(KeptRows("bob"), 0) << "the expired line went too";
}

// Where kept lines are off, nothing is kept and nothing is offered.
TEST_F(KeptLinesTest, OffKeepsNothingAndOffersNothing) {
  auto server = Start(0);
  TestClient amy = On(*server, "amy");
  ASSERT_TRUE(Ask(amy, kKept | FEATURE_PRESENCE, FEATURE_PRESENCE));
  ChatEcho echo = Say(amy, {"bob", "\x01", "lost"});
  EXPECT_EQ(echo.Unreached(), std::vector<std::string>{"bob"});
  EXPECT_EQ(echo.Kept(), std::vector<bool>{false});
  EXPECT_EQ(KeptRows("bob"), 0);
}

// A client that never asks sees byte for byte what it sees where kept
// lines are off, as sender and as a member with lines kept for it.
TEST_F(KeptLinesTest, AClientThatNeverAsksSeesTheSameBytes) {
  const auto script = [this](int lines) {
    SetUp();
    auto server = Start(lines);
    std::vector<std::string> seen;
    const auto take = [&seen](TestClient& client, int messages) {
      ReadWireHex(client, messages, seen);
    };
    TestClient old(server->Port());
    old.Send(MakeRequest(REQ_AUTH, 0, {"old", PasswordOf("old")}));
    take(old, 1);
    TestClient cat = On(*server, "cat");
    // To someone away, someone here and no member at all.
    old.Send(MakeRequest(REQ_CHAT, 2, {"bob", "\x05", "cat", "\x06", "zed", "\x07", "hello"}));
    take(old, 1);
    take(cat, 1);
    // Away, with ids long enough that the echoed text is cut.
    old.Send(MakeRequest(REQ_CHAT, 3,
                         {"bob", "\x01", "abcdefghijklmnop", "\x02", "bcdefghijklmnopq", "\x03",
                          "cdefghijklmnopqr", "\x04", "a text to cut"}));
    take(old, 1);
    // bob comes, never asks, and is sent to.
    TestClient bob(server->Port());
    bob.Send(MakeRequest(REQ_AUTH, 0, {"bob", PasswordOf("bob")}));
    take(bob, 1);
    old.Send(MakeRequest(REQ_CHAT, 4, {"bob", "\x01", "now"}));
    take(old, 1);
    take(bob, 1);
    bob.Send(MakeRequest(REQ_INFO, 5));
    take(bob, 1);
    EXPECT_TRUE(ExpectNothingWaiting(bob));
    EXPECT_TRUE(ExpectNothingWaiting(old));
    return seen;
  };
  const std::vector<std::string> without = script(0);
  const std::vector<std::string> with = script(10);
  EXPECT_EQ(without.size(), 8u);
  EXPECT_EQ(with, without);
  EXPECT_EQ(KeptRows("bob"), 2) << "the lines were kept all the same";
}

// The server is killed after a kept line was written to the client whole and
// before it was removed: the next log-in is handed it again.
//
// The removal is held back for real: a transaction of the test's own holds
// the line's row lock, so the server's delete waits in the database (the
// read before it takes no lock). The test sees the line arrive at the
// client, sees the delete waiting, kills the server with SIGKILL, and ends
// the waiting statement before it lets the lock go, as a crash of the
// server before its delete reached the database would leave it.
TEST_F(KeptLinesTest, AServerKilledBeforeTheRemovalHandsTheLineAgain) {
  auto server = Start(10);
  {
    TestClient amy = On(*server, "amy");
    Say(amy, {"bob", "\x01", "again"});
  }
  ASSERT_EQ(KeptRows("bob"), 1);
  mysqlpp::Connection& admin = AdminConnection();
  AdminExecute("set autocommit = 0");
  mysqlpp::Query lock = admin.query("select line_id from tavu_kept where id = 'bob' for update");
  ASSERT_EQ(lock.store().num_rows(), 1u);

  TestClient bob = On(*server, "bob");
  ASSERT_TRUE(Ask(bob, kKept, kKept));
  std::optional<Message> m = bob.Read();
  ASSERT_TRUE(m);
  KeptMessage kept;
  ASSERT_TRUE(KeptMessage::Parse(*m, &kept));
  EXPECT_EQ(kept.Text(), "again");

  // The delete waits for the row.
  std::string waiting;
  for (int i = 0; i < 1000 && waiting.empty(); ++i) {
    mysqlpp::Query look = admin.query(
        "select id from information_schema.processlist where info like "
        "'delete from tavu_kept where line_id in%'");
    const mysqlpp::StoreQueryResult rows = look.store();
    if (!rows.empty())
      waiting = std::string(rows[0][0].data(), rows[0][0].length());
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the database's state
  }
  ASSERT_FALSE(waiting.empty()) << "the server's delete never reached the database";
  ASSERT_TRUE(server->Signal(SIGKILL));
  ASSERT_TRUE(server->WaitForExit());
  try {
    AdminExecute("kill query " + waiting);
  } catch (const mysqlpp::BadQuery&) {
    // The database ended the statement itself when the server's
    // connection went: nothing left to stop.
  }
  AdminExecute("rollback");
  AdminExecute("set autocommit = 1");
  EXPECT_EQ(KeptRows("bob"), 1) << "the line stays kept";

  server = Start(10);
  TestClient back = On(*server, "bob");
  ASSERT_TRUE(Ask(back, kKept, kKept));
  std::optional<std::vector<Handed>> handed = HandedLines(back);
  ASSERT_TRUE(handed);
  EXPECT_EQ(LinesOf(*handed), std::vector<std::string>{"amy: again"});
  EXPECT_EQ(KeptRows("bob"), 0);
  TestClient later = On(*server, "bob");
  ASSERT_TRUE(Ask(later, kKept, kKept));
  handed = HandedLines(later);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->empty()) << "handed again once, then gone";
}

}  // namespace
