// tav-admin's hand on the running server, as the operator uses it: online,
// kick, notice and status over the control socket beside the settings
// file, against the real server and real clients; and the socket's mode,
// which keeps out a user outside the service's group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console_lines.h"
#include "tests/e2e_members/members_support.h"

namespace {

namespace lines = console_lines;

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"cta", "ctb", "ctc"}) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  }

  // A server with its control socket at the default place beside its
  // settings file, where tav-admin --config finds it too (the admin's
  // settings lie in the same folder).
  static ServerOptions WithControl(std::vector<std::string> env = {}) {
    ServerOptions options;
    options.env = {"TAV_CONTROL_SOCKET=", "TAV_NODE_NAME=solo"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
  }

  PrivateDatabase& db_ = PrivateDatabase::Instance();
};

TEST_F(ControlTest, OnlineListsEveryLoggedInSessionWithNodeAddressAndTime) {
  ServerProcess server(WithControl());
  ASSERT_TRUE(server.WaitUntilListening());
  const std::string socketPath = db_.Dir() + "/tav-control";
  struct stat info;
  ASSERT_EQ(lstat(socketPath.c_str(), &info), 0) << socketPath;
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  CommandResult none = RunAdmin(db_, {"online"});
  ASSERT_TRUE(none.Succeeded()) << none.Describe();
  EXPECT_EQ(none.out, "");

  TestClient a1 = LoggedIn(server.Port(), "cta", PasswordOf("cta"));
  TestClient a2 = LoggedIn(server.Port(), "cta", PasswordOf("cta"));
  TestClient b = LoggedIn(server.Port(), "ctb", PasswordOf("ctb"));
  TestClient stranger(server.Port());  // connected, never logged in
  ASSERT_TRUE(stranger.Connected());

  const CommandResult online = RunAdmin(db_, {"online"});
  ASSERT_TRUE(online.Succeeded()) << online.Describe();
  const std::vector<std::string> listed = Lines(online.out);
  ASSERT_EQ(listed.size(), 3u) << online.out;
  const std::regex row(R"((\S+)\tsolo\t127\.0\.0\.1\t(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ))");
  std::vector<std::string> ids;
  for (const std::string& line : listed) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    ids.push_back(m[1]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cta", "cta", "ctb"}));
}

TEST_F(ControlTest, KickEndsEverySessionOfTheMemberAndNoOther) {
  ServerProcess server(WithControl());
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient a1 = LoggedIn(server.Port(), "cta", PasswordOf("cta"));
  TestClient a2 = LoggedIn(server.Port(), "cta", PasswordOf("cta"));
  TestClient b = LoggedIn(server.Port(), "ctb", PasswordOf("ctb"));

  const CommandResult kick = RunAdmin(db_, {"kick", "cta"});
  ASSERT_TRUE(kick.Succeeded()) << kick.Describe();
  EXPECT_EQ(kick.out, "2 sessions of member cta ended\n");
  EXPECT_TRUE(a1.WaitForClose()) << "the first session of cta stays open";
  EXPECT_TRUE(a2.WaitForClose()) << "the second session of cta stays open";
  EXPECT_TRUE(server.WaitForErrors("tav-server: 2 sessions of member cta ended by the operator\n"))
      << server.Errors();
  // The other member goes on as before.
  EXPECT_TRUE(ExpectNothingWaiting(b));

  // Once both connections are torn down, cta is no longer listed and a
  // second kick finds nobody.
  ASSERT_TRUE(server.WaitForOccurrences(lines::Line(lines::kConnectionClosed), 2));
  const CommandResult online = RunAdmin(db_, {"online"});
  ASSERT_TRUE(online.Succeeded()) << online.Describe();
  EXPECT_EQ(Lines(online.out).size(), 1u) << online.out;
  EXPECT_EQ(online.out.rfind("ctb\t", 0), 0u) << online.out;
  const CommandResult again = RunAdmin(db_, {"kick", "cta"});
  EXPECT_EQ(again.exit_status, 1) << again.Describe();
  EXPECT_EQ(again.err, "tav-admin: member cta is not logged in\n");
  // A member may log in again after a kick.
  TestClient back = LoggedIn(server.Port(), "cta", PasswordOf("cta"));
  EXPECT_TRUE(ExpectNothingWaiting(back));
}

TEST_F(ControlTest, NoticeIsATalkLineToEveryLoggedInMemberFromTheNoticeSender) {
  const struct {
    std::vector<std::string> env;
    const char* sender;
  } cases[] = {{{}, "server"}, {{"TAV_NOTICE_SENDER=ops"}, "ops"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    ServerProcess server(WithControl(c.env));
    ASSERT_TRUE(server.WaitUntilListening());
    TestClient a = LoggedIn(server.Port(), "cta", PasswordOf("cta"));
    TestClient b = LoggedIn(server.Port(), "ctb", PasswordOf("ctb"));
    TestClient stranger(server.Port());
    ASSERT_TRUE(stranger.Connected());

    const CommandResult notice = RunAdmin(db_, {"notice", "going down in 5 minutes"});
    ASSERT_TRUE(notice.Succeeded()) << notice.Describe();
    EXPECT_EQ(notice.out, "notice sent to 2 members\n");
    for (TestClient* member : {&a, &b})
      EXPECT_TRUE(
          ExpectMessage(*member, MSG_TALK, 1, {c.sender, "\x01", "going down in 5 minutes"}));
    // The stranger gets nothing: its first message is the answer to a
    // request it sends now.
    ASSERT_TRUE(stranger.Send(BadSignature()));
    const auto reply = stranger.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->GetCommand(), RES_ERROR);
  }
}

TEST_F(ControlTest, StatusShowsSeatsConnectionsDatabaseAndCluster) {
  ServerProcess server(WithControl({"TAV_MAX_SESSIONS=7"}));
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient a = LoggedIn(server.Port(), "cta", PasswordOf("cta"));
  TestClient stranger(server.Port());
  ASSERT_TRUE(stranger.Connected());
  // The stranger has its seat once the server has said so.
  ASSERT_TRUE(server.WaitForOccurrences(lines::Line(lines::kSessCount + std::string("2")), 1));

  const CommandResult status = RunAdmin(db_, {"status"});
  ASSERT_TRUE(status.Succeeded()) << status.Describe();
  EXPECT_EQ(status.out,
            "node solo\nseats 2/7\nconnections 2\nlogged_in 1\ndatabase up\ncluster off\n");
}

TEST_F(ControlTest, WithoutAServerOrWithBadArgumentsTavAdminSaysWhy) {
  {
    // No server on the socket.
    const CommandResult status = RunAdmin(db_, {"status"});
    EXPECT_EQ(status.exit_status, 2) << status.Describe();
    EXPECT_NE(
        status.err.find("tav-admin: cannot reach the server at " + db_.Dir() + "/tav-control: "),
        std::string::npos)
        << status.err;
  }
  {
    // control_socket = off: tav-admin does not look for one.
    const CommandResult off =
        RunCommand({TAV_MEMBERS_ADMIN_PATH, "status"}, "", {"TAV_CONTROL_SOCKET=off"});
    EXPECT_EQ(off.exit_status, 2) << off.Describe();
    EXPECT_EQ(off.err, "tav-admin: no control socket: give --config FILE or set control_socket\n");
  }
  {
    ServerProcess server(WithControl());
    ASSERT_TRUE(server.WaitUntilListening());
    const CommandResult longId = RunAdmin(db_, {"kick", "an-id-of-17-bytes"});
    EXPECT_EQ(longId.exit_status, 1) << longId.Describe();
    const CommandResult noText = RunAdmin(db_, {"notice"});
    EXPECT_EQ(noText.exit_status, 2) << noText.Describe();
    const CommandResult tooLong = RunAdmin(db_, {"notice", std::string(200, 'x')});
    EXPECT_EQ(tooLong.exit_status, 1) << tooLong.Describe();
    EXPECT_NE(tooLong.err.find("tav-admin: the notice does not fit in one talk line"),
              std::string::npos)
        << tooLong.err;
    // A server stopped by a signal takes its socket away.
    ASSERT_TRUE(server.Signal(SIGTERM));
    ASSERT_TRUE(server.WaitForExit()) << server.Errors();
  }
  EXPECT_FALSE(std::filesystem::exists(db_.Dir() + "/tav-control"));
}

// The socket is the service's user's and group's (mode 0660): another user
// is refused by the kernel, and the same user with the group is let in.
TEST_F(ControlTest, TheSocketRefusesAUserOutsideItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run tav-admin as another user";
  // A folder every user may pass through, holding the socket and a copy of
  // tav-admin (the build folder may be closed to other users).
  char folder[] = "/tmp/tav-control-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(chmod(folder, 0755), 0);
  const std::string socketPath = std::string(folder) + "/control";
  const std::string admin = std::string(folder) + "/tav-admin";
  std::filesystem::copy_file(TAV_MEMBERS_ADMIN_PATH, admin);
  ASSERT_EQ(chmod(admin.c_str(), 0755), 0);
  {
    ServerOptions options;
    options.env = {"TAV_CONTROL_SOCKET=" + socketPath};
    ServerProcess server(options);
    ASSERT_TRUE(server.WaitUntilListening());
    const std::string socketEnv = "TAV_CONTROL_SOCKET=" + socketPath;
    const struct {
      const char* label;
      std::vector<std::string> setpriv;
      bool allowed;
    } cases[] = {
        {"nobody", {"--reuid=nobody", "--regid=nogroup", "--clear-groups"}, false},
        {"nobody in the socket's group",
         {"--reuid=nobody", "--regid=nogroup", "--groups=" + std::to_string(getegid())},
         true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      std::vector<std::string> argv = {"/usr/bin/setpriv"};
      argv.insert(argv.end(), c.setpriv.begin(), c.setpriv.end());
      argv.insert(argv.end(), {"--", admin, "status"});
      const CommandResult r = RunCommand(argv, "", {socketEnv});
      if (c.allowed) {
        EXPECT_TRUE(r.Succeeded()) << r.Describe();
        EXPECT_NE(r.out.find("database up\n"), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.exit_status, 2) << r.Describe();
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
      }
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
