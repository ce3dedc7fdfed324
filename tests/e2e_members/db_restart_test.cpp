// The database stopped while the server runs, and started again: each
// request gets its reply of a database error meanwhile, and is served again
// afterwards by the same server process; standard error says the database
// was lost and is back, and the metric of the database follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e_members/members_support.h"
#include "tests/harness/metrics_scrape.h"

namespace {

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

// A connection that has not logged in: its log-in gets no reply and costs
// no strike. The probe after it is answered first, and two strikes remain
// after the probe's own.
void ExpectLogInUnanswered(ServerProcess& server, const std::string& id) {
  TestClient client(server.Port());
  ASSERT_TRUE(SendSeparately(server, client, MakeRequest(REQ_AUTH, 0, {id, PasswordOf(id)})));
  const size_t stopped = ExpectStrikesLeft(server, client, 2);
  CloseAndWait(server, client, stopped);
}

// What a logged-in member gets while the database is down: no list, and
// add and delete fail with their param.
void ExpectDatabaseErrors(ServerProcess& server, TestClient& member) {
  ASSERT_TRUE(SendSeparately(server, member, MakeRequest(REQ_INFO, 4)));
  EXPECT_TRUE(ExpectNothingWaiting(member)) << "the friend list was answered";
  ASSERT_TRUE(member.Send(MakeRequest(REQ_ADD, 5, {"abd"})));
  EXPECT_TRUE(ExpectMessage(member, RES_ADD_FAIL, 5, {}));
  ASSERT_TRUE(member.Send(MakeRequest(REQ_DELETE, 6, {"abd"})));
  EXPECT_TRUE(ExpectMessage(member, RES_DELETE_FAIL, 6, {}));
}

TEST(DatabaseRestartTest, RequestsFailWhileItIsDownAndAreServedOnceItIsBack) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  ASSERT_TRUE(db.Running());
  for (const char* id : {"abc", "abd", "abe"}) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  const int metricsPort = ServerProcess::FreePort();
  ServerOptions options;
  options.env = {"TAV_METRICS_PORT=" + std::to_string(metricsPort)};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  const pid_t pid = server.Pid();
  const auto databaseUp = [metricsPort] {
    return MetricsScrape::Get(metricsPort).Value("tav_database_up");
  };
  const auto reconnects = [metricsPort] {
    return MetricsScrape::Get(metricsPort).Value("tav_database_reconnects_total");
  };
  EXPECT_EQ(databaseUp(), 1);
  size_t errors = 0;
  TestClient member = LoggedIn(server.Port(), "abc", PasswordOf("abc"));
  TestClient friend_online = LoggedIn(server.Port(), "abd", PasswordOf("abd"));

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(::testing::Message() << "restart " << cycle + 1);
    ASSERT_TRUE(db.Stop());
    ExpectLogInUnanswered(server, "abe");
    const auto lost = server.WaitForErrors("tav-server: the database is lost: ", errors);
    ASSERT_TRUE(lost.has_value()) << server.Errors();
    errors = *lost;
    EXPECT_EQ(databaseUp(), 0);
    ExpectDatabaseErrors(server, member);
    // Chat needs no database.
    ASSERT_TRUE(member.Send(MakeRequest(REQ_CHAT, 1, {"abd", "\x02", "still here"})));
    EXPECT_TRUE(ExpectMessage(member, RES_ECHO, 1, {"still here"}));
    EXPECT_TRUE(ExpectMessage(friend_online, MSG_TALK, 2, {"abc", "\x01", "still here"}));

    ASSERT_TRUE(db.Start());
    EXPECT_EQ(SqlRows(db, "SELECT COUNT(*) FROM tavu_flist;"),
              (std::vector<std::vector<std::string>>{{"0"}}))
        << "an add while the database was down left a row";
    {
      TestClient client(server.Port());
      EXPECT_EQ(client.Login("abe", PasswordOf("abe")), RES_AUTH_OK);
      CloseAndWait(server, client);
    }
    const auto back = server.WaitForErrors("tav-server: the database is back after ", errors);
    ASSERT_TRUE(back.has_value()) << server.Errors();
    errors = *back;
    EXPECT_EQ(server.Errors().find("the database is lost", errors), std::string::npos)
        << "lost once per outage";
    EXPECT_EQ(databaseUp(), 1);
    EXPECT_EQ(reconnects(), cycle + 1);
    EXPECT_EQ(FriendList(member, 4), std::vector<std::string>{});
    ASSERT_TRUE(member.Send(MakeRequest(REQ_ADD, 5, {"abd"})));
    EXPECT_TRUE(ExpectMessage(member, RES_ADD_OK, 5, {}));
    EXPECT_EQ(FriendList(member, 4), (std::vector<std::string>{"\x06", "abd", ""}));
    ASSERT_TRUE(member.Send(MakeRequest(REQ_DELETE, 6, {"abd"})));
    EXPECT_TRUE(ExpectMessage(member, RES_DELETE_OK, 6, {}));
    EXPECT_EQ(FriendList(member, 4), std::vector<std::string>{});
  }
  EXPECT_FALSE(server.Exited());
  EXPECT_EQ(server.Pid(), pid);
}

}  // namespace
