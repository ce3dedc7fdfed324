// max_sessions above the default: a server with 200 seats serves 200 logged-in
// members, who chat with and see each other across the whole table, and the
// 201st connection gets what a connection past a full table always got: no
// session, no answer, and its processing stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e_members/members_support.h"
#include "tests/harness/console_text.h"

namespace {

constexpr int kSeats = 200;
// Log-ins verify a password hash each; this many at a time keeps the
// machine's memory use bounded.
constexpr int kLoginBatch = 8;
const std::string kPassword = "pw-seat";

std::string IdOf(int i) {
  char id[4];
  std::snprintf(id, sizeof id, "%c%02d", 'a' + i / 100, i % 100);
  return id;
}

std::string Byte(int value) { return std::string(1, static_cast<char>(value)); }

// Members a00..c00, all with one password; seeded once for both suites.
class SeatMembers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool seeded = false;
    if (seeded) return;
    seeded = true;
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    // One hash for every member: 201 rows without 201 slow hashings.
    ASSERT_TRUE(db.AddMember(IdOf(0), kPassword));
    std::string copies;
    for (int i = 1; i < kSeats + 1; ++i)
      copies += "insert into tavu_member (id, pass) select '" + IdOf(i) +
                "', pass from tavu_member where id = 'a00';\n";
    ASSERT_TRUE(db.Sql(copies));
    // a00's friends sit at both ends of the table and in its middle.
    ASSERT_TRUE(
        db.Sql("insert into tavu_flist (id, FID, GROUP_NAME) values ('a00', 'a01', NULL), "
               "('a00', 'b00', NULL), ('a00', 'b99', NULL);"));
  }
};

class SeatsTest : public SeatMembers {
 protected:
  static ServerOptions Seats() {
    ServerOptions options;
    options.env = {"TAV_MAX_SESSIONS=" + std::to_string(kSeats)};
    return options;
  }
  ServerProcess server_{Seats()};
};

TEST_F(SeatsTest, TwoHundredSeatsServeTwoHundredMembersAndNotOneMore) {
  ASSERT_TRUE(server_.WaitUntilListening());
  std::vector<TestClient> members(kSeats);
  for (int first = 0; first < kSeats; first += kLoginBatch) {
    const int last = std::min(first + kLoginBatch, kSeats);
    for (int i = first; i < last; ++i) {
      ASSERT_TRUE(members[i].Connect(server_.Port()));
      ASSERT_TRUE(members[i].Send(MakeRequest(REQ_AUTH, 0, {IdOf(i), kPassword})));
    }
    for (int i = first; i < last; ++i) {
      SCOPED_TRACE("log-in of " + IdOf(i));
      ASSERT_TRUE(ExpectMessage(members[i], RES_AUTH_OK, 0, {}));
    }
  }
  ASSERT_TRUE(server_.WaitForOutput("Sess_Count : " + std::to_string(kSeats) + "\n"));

  // Everyone talks to the member half the table away, all at once; each gets
  // its echo with nobody unreached, and the one talk meant for it.
  for (int i = 0; i < kSeats; ++i) {
    const int to = (i + kSeats / 2) % kSeats;
    ASSERT_TRUE(members[i].Send(MakeRequest(REQ_CHAT, 7, {IdOf(to), Byte(1), "hi " + IdOf(to)})));
  }
  int wrong = 0;
  for (int i = 0; i < kSeats; ++i) {
    const int from = (i + kSeats / 2) % kSeats;  // also the one it talked to
    bool echo = false, talk = false;
    for (int n = 0; n < 2; ++n) {
      const std::optional<Message> message = members[i].Read();
      if (!message) break;
      if (message->GetCommand() == RES_ECHO && message->GetParam() == 7 &&
          Fields(*message) == std::vector<std::string>{"hi " + IdOf(from)})
        echo = true;
      if (message->GetCommand() == MSG_TALK && message->GetParam() == 1 &&
          Fields(*message) == std::vector<std::string>{IdOf(from), Byte(7), "hi " + IdOf(i)})
        talk = true;
    }
    if (!echo || !talk) {
      ++wrong;
      ADD_FAILURE() << IdOf(i) << (echo ? "" : ": no right echo")
                    << (talk ? "" : ": no right talk");
    }
  }
  EXPECT_EQ(wrong, 0);

  // The friend list finds friends online anywhere in the table.
  std::optional<std::vector<std::string>> list = FriendList(members[0]);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{Byte(FRIEND_ONLINE), "a01", "", Byte(FRIEND_ONLINE),
                                             "b00", "", Byte(FRIEND_ONLINE), "b99", ""}));

  // The 201st: its session count lines show the full table, and its log-in
  // stops its processing unanswered.
  size_t from = server_.OutputSize();
  TestClient extra(server_.Port());
  ASSERT_TRUE(server_.WaitForOccurrences("Sess_Count : ", 3, from));
  ASSERT_TRUE(extra.SendRaw(WireBytes(MakeRequest(REQ_AUTH, 0, {IdOf(kSeats), kPassword}))));
  ASSERT_TRUE(server_.WaitForOutput("SPSThread Destroyed\n", from));
  EXPECT_TRUE(extra.ExpectSilence(100));
  {
    const std::vector<std::string> lines = SplitLines(server_.OutputSince(from));
    SCOPED_TRACE("console:\n" + Printable(lines));
    EXPECT_EQ(LinesStartingWith(lines, {"Sess_Count : "}),
              std::vector<std::string>(3, "Sess_Count : " + std::to_string(kSeats)));
    EXPECT_TRUE(
        ContainsInOrder(lines, {"ADPing", "AZ : Session Not Found", "SPSThread Destroyed"}));
  }
  EXPECT_TRUE(ExpectNothingWaiting(members[kSeats - 1]));

  // One leaves: its friend sees it offline, and a newcomer takes the seat.
  CloseAndWait(server_, members[kSeats - 1]);
  list = FriendList(members[0]);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(6), Byte(FRIEND_OFFLINE));
  TestClient newcomer = LoggedIn(server_.Port(), IdOf(kSeats), kPassword);
  EXPECT_TRUE(ExpectNothingWaiting(newcomer));
}

// The descriptor limit against the seats: a line on standard error when it
// is below two per seat (and a hundred for the rest), none otherwise; the
// server serves either way.
using SeatLimits = SeatMembers;

TEST_F(SeatLimits, AShortDescriptorLimitIsReportedAtStart) {
  const struct {
    unsigned long limit;
    int seats;
    const char* line;  // before the listening line; empty: none
  } cases[] = {
      {1024, 10, ""},
      {1024, 462, ""},
      {1024, 463,
       "tav-server: the descriptor limit is 1024, below the 1026 that max_sessions = 463 "
       "needs; raise LimitNOFILE (or ulimit -n)\n"},
      {64, 100,
       "tav-server: the descriptor limit is 64, below the 300 that max_sessions = 100 "
       "needs; raise LimitNOFILE (or ulimit -n)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seats) + " seats, " + std::to_string(c.limit) + " descriptors");
    ServerOptions options;
    options.env = {"TAV_MAX_SESSIONS=" + std::to_string(c.seats)};
    options.max_open_files = c.limit;
    ServerProcess server(options);
    ASSERT_TRUE(server.WaitUntilListening());
    TestClient client = LoggedIn(server.Port(), IdOf(1), kPassword);
    EXPECT_TRUE(ExpectNothingWaiting(client));
    EXPECT_EQ(server.Errors(), std::string(c.line) + "tav-server: listening on 127.0.0.1:" +
                                   std::to_string(server.Port()) + " (" + std::to_string(c.seats) +
                                   " seats)\n");
  }
}

}  // namespace
