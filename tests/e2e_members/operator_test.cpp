// The operator's view of a running server: the metrics at /metrics move by
// what members and strangers did, console = off silences the console, and
// SIGHUP without a TLS port reloads what it can and serves on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_members/members_support.h"
#include "tests/harness/metrics_scrape.h"

namespace {

// Derived from the id, so adding a member and logging in cannot drift apart: opa has pw-opa.
std::string PasswordOf(const std::string& id) { return "pw-" + id; }

// Holds no server, unlike a fixture that starts one for each test: every test here needs its own
// settings or file, so it starts its server itself. Only the members are shared.
class OperatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"opa", "opb", "opc"}) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  }
  PrivateDatabase& db_ = PrivateDatabase::Instance();
};

// The change of each sample between two scrapes.
double Moved(const MetricsScrape& before, const MetricsScrape& after, const std::string& sample) {
  // Tests compare changes rather than totals, so whatever the server counted before the first
  // scrape does not matter.
  return after.Value(sample) - before.Value(sample);
}

// Two members log in and one chats, a stranger fails until it is struck out, and the scrapes
// before and after must differ by just that. Any request added in between changes the expected
// numbers in the table below.
TEST_F(OperatorTest, MetricsMoveByWhatWasDone) {
  // The port has to be known before the server starts, because it is passed in the environment and
  // scraped by number.
  const int metricsPort = ServerProcess::FreePort();
  ServerOptions options;
  // One failed log-in a minute is allowed for an address, so the stranger's first wrong password
  // is enough to throttle its next attempts.
  options.env = {"TAV_METRICS_PORT=" + std::to_string(metricsPort),
                 "TAV_LOGIN_FAILURES_PER_MINUTE=1"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  // Listening for clients does not show that the metrics are served yet; this line does, so the
  // first scrape waits for it.
  ASSERT_TRUE(server.WaitForErrors(
      "tav-server: metrics on http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics\n"));

  const MetricsScrape before = MetricsScrape::Get(metricsPort);
  ASSERT_TRUE(before.ok) << before.problem << "\n" << before.text;
  for (const auto& [family, type] : std::vector<std::pair<std::string, std::string>>{
           {"tav_seats_in_use", "gauge"},
           {"tav_seats_limit", "gauge"},
           {"tav_connections", "gauge"},
           {"tav_logins_total", "counter"},
           {"tav_requests_total", "counter"},
           {"tav_chat_lines_relayed_total", "counter"},
           {"tav_chat_recipients_total", "counter"},
           {"tav_relay_duration_seconds", "histogram"},
           {"tav_database_up", "gauge"},
           {"tav_database_statement_duration_seconds", "histogram"},
           {"tav_database_reconnects_total", "counter"},
           {"tav_stranger_connections_closed_total", "counter"},
           {"tav_tls_handshakes_total", "counter"},
           {"tav_struck_out_total", "counter"},
           {"tav_cluster_nodes_known", "gauge"},
           {"tav_nats_connected", "gauge"},
           {"tav_process_start_time_seconds", "gauge"},
       })
    EXPECT_EQ(before.types.count(family) ? before.types.at(family) : "absent", type) << family;
  EXPECT_EQ(before.Value("tav_seats_in_use"), 0);
  EXPECT_GT(before.Value("tav_seats_limit"), 0);
  EXPECT_EQ(before.Value("tav_database_up"), 1);
  // A start time in Unix seconds is larger than this, so zero or the seconds since the start would
  // fail.
  EXPECT_GT(before.Value("tav_process_start_time_seconds"), 1.7e9);

  TestClient sender = LoggedIn(server.Port(), "opa", PasswordOf("opa"));
  TestClient recipient = LoggedIn(server.Port(), "opb", PasswordOf("opb"));
  // One chat line to two recipients, of whom only opb is logged in: it counts as one line relayed,
  // one recipient reached and one not reached.
  ASSERT_TRUE(sender.Send(MakeRequest(REQ_CHAT, 1, {"opb", "\x02", "nobody", "\x03", "hi"})));
  // Only the code is checked, because the echo also carries the recipient that was not reached;
  // the concurrent log-in test checks such fields.
  const auto echo = sender.Read();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->GetCommand(), RES_ECHO);
  EXPECT_TRUE(ExpectMessage(recipient, MSG_TALK, 2, {"opa", "\x01", "hi"}));

  // A wrong password spends the address's failure; the next log-ins are
  // throttled, and the third bad request strikes the connection out.
  TestClient stranger(server.Port());
  // The connection's first strike, counted as refused. It stays open, so the scrape below can
  // still find it pending.
  EXPECT_EQ(stranger.Login("opc", "wrong"), RES_AUTH_FAIL);
  {
    // A connection not logged in takes a place, not a seat: the seats stay
    // the members'.
    const MetricsScrape meanwhile = MetricsScrape::Get(metricsPort);
    ASSERT_TRUE(meanwhile.ok) << meanwhile.problem << "\n" << meanwhile.text;
    // The two seats are those of opa and opb.
    EXPECT_EQ(Moved(before, meanwhile, "tav_seats_in_use"), 2);
    EXPECT_EQ(Moved(before, meanwhile, "tav_connections{state=\"pending_login\"}"), 1);
  }
  // The password is right, yet the reply is the one for a wrong password: the throttle refuses the
  // log-in. This is the second strike.
  EXPECT_EQ(stranger.Login("opc", PasswordOf("opc")), RES_AUTH_FAIL);
  EXPECT_TRUE(server.WaitForErrors(
      "tav-server: 127.0.0.1 is throttled for failed log-ins; its log-ins are refused for the "
      "rest of the minute\n"));
  // Taken before the third bad request, after which the server may close the connection by itself.
  const size_t stopped = server.OutputSize();
  // The third strike gets no reply, so Login returns nothing. The request still counts, as the
  // second throttled log-in.
  EXPECT_EQ(stranger.Login("opc", PasswordOf("opc")), std::nullopt);
  EXPECT_TRUE(
      server.WaitForErrors("tav-server: 127.0.0.1 (not logged in) is struck out for bad "
                           "requests; its connection is closed\n"));
  // The teardown must be over before the next scrape, or the stranger could still be counted under
  // pending_login, which has to be back at 0.
  CloseAndWait(server, stranger, stopped);

  const MetricsScrape after = MetricsScrape::Get(metricsPort);
  ASSERT_TRUE(after.ok) << after.problem << "\n" << after.text;
  // The five auth requests are the log-ins of opa and opb and the stranger's three. They split
  // into 2 ok, 1 refused and 2 throttled, and the three that were not throttled are the statements
  // expected at the end.
  const struct {
    const char* sample;
    double moved;
  } moves[] = {
      {"tav_logins_total{result=\"ok\"}", 2},
      {"tav_logins_total{result=\"refused\"}", 1},
      {"tav_logins_total{result=\"throttled\"}", 2},
      {"tav_requests_total{command=\"auth\"}", 5},
      {"tav_requests_total{command=\"chat\"}", 1},
      {"tav_requests_total{command=\"friend_list\"}", 0},
      {"tav_chat_lines_relayed_total", 1},
      {"tav_chat_recipients_total{result=\"reached\"}", 1},
      {"tav_chat_recipients_total{result=\"not_reached\"}", 1},
      {"tav_relay_duration_seconds_count", 1},
      {"tav_seats_in_use", 2},
      {"tav_connections{state=\"logged_in\"}", 2},
      {"tav_connections{state=\"pending_login\"}", 0},
      {"tav_connections{state=\"waiting\"}", 0},
      {"tav_database_reconnects_total", 0},
      {"tav_struck_out_total", 1},
  };
  // Comparing doubles for equality works here because the values are small whole numbers, which a
  // double holds exactly.
  for (const auto& move : moves)
    EXPECT_EQ(Moved(before, after, move.sample), move.moved) << move.sample;
  // The log-ins that were checked ran a statement each.
  EXPECT_GE(Moved(before, after, "tav_database_statement_duration_seconds_count"), 3);
}

TEST_F(OperatorTest, ConsoleOffWritesNoConsoleLine) {
  ServerOptions options;
  options.env = {"TAV_CONSOLE=off"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient member = LoggedIn(server.Port(), "opa", PasswordOf("opa"));
  EXPECT_EQ(FriendList(member, 1), std::vector<std::string>{});
  // CloseAndWait would not do here: it waits for a console line, and this server writes none.
  member.Close();
  EXPECT_EQ(server.Output(), "");
  // Standard error is not part of the console: the start message is still there.
  EXPECT_NE(server.Errors().find("listening on"), std::string::npos) << server.Errors();
}

// A file that cannot be opened gives an empty string, with no failure reported.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Four hang-ups on one server: nothing changed, console switched off, a setting that needs a
// restart, and a bad value. After each the server must say what it did, and at the end it must
// still take a log-in.
TEST_F(OperatorTest, HangupWithoutTlsPortReloadsWhatItCanAndServesOn) {
  // A name of this run's own: the folder is shared with every other run.
  const std::string config =
      ::testing::TempDir() + "/operator_reload." + std::to_string(getpid()) + ".conf";
  // Each rewrite below starts from this text, so it also takes back the change made by the rewrite
  // before it.
  const std::string settings = ReadFile(db_.ServerConfig());
  // The unnamed stream is closed at the end of the statement, so the whole file is on disk before
  // a signal makes the server read it.
  std::ofstream(config) << settings;
  ServerOptions options;
  options.config = config;
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());

  ASSERT_TRUE(server.Signal(SIGHUP));
  // The result is the starting point of the next wait, and so on down the chain, so each hang-up
  // is matched by its own message and not by an earlier one.
  auto at = server.WaitForErrors("tav-server: SIGHUP: nothing to reload; serving on\n");
  ASSERT_TRUE(at.has_value()) << server.Errors();
  {
    TestClient member = LoggedIn(server.Port(), "opa", PasswordOf("opa"));
    EXPECT_EQ(FriendList(member, 1), std::vector<std::string>{});
    // The console is still on, so its closing line can be awaited. Once that is out, it cannot
    // appear later, when the console has to be silent.
    CloseAndWait(server, member);
  }

  std::ofstream(config) << settings << "console = off\n";
  ASSERT_TRUE(server.Signal(SIGHUP));
  at = server.WaitForErrors("tav-server: SIGHUP: reloaded console = off\n", *at);
  ASSERT_TRUE(at.has_value()) << server.Errors();
  // Taken only after the reload is confirmed, since lines before that are allowed.
  const size_t quiet = server.OutputSize();
  {
    // No CloseAndWait in this block: with the console off, the line it waits for does not come.
    TestClient member = LoggedIn(server.Port(), "opb", PasswordOf("opb"));
    EXPECT_EQ(FriendList(member, 1), std::vector<std::string>{});
  }
  EXPECT_EQ(server.OutputSince(quiet), "") << "console lines after console = off";

  // A setting that cannot change while running is named, not passed over.
  std::ofstream(config) << settings << "max_waiting = 5\n";
  ASSERT_TRUE(server.Signal(SIGHUP));
  // Two messages, because the rewrite does two things: it drops "console = off", which turns the
  // console on again, and adds a setting that is only taken at a start.
  at = server.WaitForErrors(
      "tav-server: SIGHUP: reloaded console = on\n"
      "tav-server: SIGHUP: changed, taken at the next start: max_waiting\n",
      *at);
  ASSERT_TRUE(at.has_value()) << server.Errors();

  // Settings that no longer read keep the old ones, and the server serves on.
  std::ofstream(config) << settings << "console = maybe\n";
  ASSERT_TRUE(server.Signal(SIGHUP));
  at = server.WaitForErrors(
      "tav-server: SIGHUP: settings not reloaded, the old ones stay: " + config + ":" +
          std::to_string(std::count(settings.begin(), settings.end(), '\n') + 1) +
          ": 'console' must be on or off, not 'maybe'\n",
      *at);
  ASSERT_TRUE(at.has_value()) << server.Errors();
  // The console setting from before the bad reload still holds, and a new log-in shows that the
  // server goes on serving.
  TestClient member = LoggedIn(server.Port(), "opc", PasswordOf("opc"));
  EXPECT_EQ(FriendList(member, 1), std::vector<std::string>{});
  EXPECT_FALSE(server.Exited());
  std::remove(config.c_str());
}

// Strangers' connections closed by the per-address limit (none may wait
// here) and by the log-in deadline are counted by cause.
TEST_F(OperatorTest, StrangersClosedAreCountedByCause) {
  const int metricsPort = ServerProcess::FreePort();
  ServerOptions options;
  // With one pending place for an address and none to wait in, a second connection is turned away
  // at once. The log-in timeout of 1 keeps the wait for the first one short.
  options.env = {"TAV_METRICS_PORT=" + std::to_string(metricsPort), "TAV_LOGIN_TIMEOUT=1",
                 "TAV_MAX_PENDING_PER_ADDRESS=1", "TAV_MAX_WAITING_PER_ADDRESS=0"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  ASSERT_TRUE(server.WaitForErrors("/metrics\n"));
  const MetricsScrape before = MetricsScrape::Get(metricsPort);
  ASSERT_TRUE(before.ok) << before.problem;

  TestClient waiting(server.Port());
  // The first connection must hold the only place before the second is opened; otherwise it would
  // be open which of them is refused.
  ASSERT_TRUE(server.WaitForOutput("connected\n").has_value());
  TestClient refused(server.Port());
  // Checked before the first connection's close, as that one stays until its deadline.
  EXPECT_TRUE(refused.WaitForClose()) << "a second pending connection from the address";
  EXPECT_TRUE(waiting.WaitForClose()) << "the first one, at its log-in deadline";
  ASSERT_TRUE(server.WaitForOutput("Connection Closed\n").has_value());

  const MetricsScrape after = MetricsScrape::Get(metricsPort);
  ASSERT_TRUE(after.ok) << after.problem;
  EXPECT_EQ(Moved(before, after, "tav_stranger_connections_closed_total{cause=\"per_address\"}"),
            1);
  EXPECT_EQ(Moved(before, after, "tav_stranger_connections_closed_total{cause=\"timeout\"}"), 1);
  // Shows that the two closes were not also counted under a third cause.
  EXPECT_EQ(Moved(before, after, "tav_stranger_connections_closed_total{cause=\"handshake\"}"), 0);
  EXPECT_EQ(after.Value("tav_connections{state=\"pending_login\"}"), 0);
  EXPECT_EQ(after.Value("tav_seats_in_use"), 0);
}

// Metrics settings that cannot work stop the server at start with status 2
// and the reason.
TEST_F(OperatorTest, MetricsSettingsThatCannotWorkAreRefused) {
  const int taken = ServerProcess::FreePort();
  // This socket keeps the port taken while the cases run, for the last one, in which the server is
  // told to use the same port. It must stay open until the loop is done.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(taken));
  // Loopback only, the same address that the last case's message names.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // Each case has a server of its own, given only these variables. The last text ends at a colon
  // and a space: what follows is the reason for the failure, which is not compared.
  const struct {
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"TAV_METRICS_PORT=9", "TAV_METRICS_BIND=nowhere"},
       "tav-server: metrics_bind: bad IPv4 address: nowhere\n"},
      {{"TAV_METRICS_PORT=70000"},
       "tav-server: TAV_METRICS_PORT: 'metrics_port' must be a whole number from 0 to 65535, not "
       "'70000'\n"},
      {{"TAV_CONSOLE=yes"}, "tav-server: TAV_CONSOLE: 'console' must be on or off, not 'yes'\n"},
      {{"TAV_METRICS_PORT=" + std::to_string(taken)},
       "tav-server: metrics: cannot serve metrics on 127.0.0.1:" + std::to_string(taken) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ServerOptions options;
    options.env = c.env;
    ServerProcess server(options);
    // A server that accepted the settings would keep running, so this wait fails instead of the
    // status check.
    ASSERT_TRUE(server.WaitForExit());
    EXPECT_EQ(server.ExitStatus(), 2);
    // rfind with position 0 can match only at the start, so the refusal must be the first thing on
    // standard error; text after it is allowed.
    EXPECT_EQ(server.Errors().rfind(c.error, 0), 0u) << server.Errors();
  }
  close(holder);
}

}  // namespace
