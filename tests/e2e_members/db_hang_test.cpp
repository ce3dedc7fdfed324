// A database that hangs (its process stopped) rather than goes away: every
// request that needs it fails within the time-out plus a second, chat goes
// on meanwhile, and once the database runs again requests are served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/console_lines.h"
#include "tests/e2e_members/members_support.h"
#include "tests/harness/process_state.h"

namespace lines = console_lines;

namespace {

// The server's read and write time-out on its database connection.
constexpr auto kDatabaseTimeout = std::chrono::seconds(3);
constexpr auto kAllowed = kDatabaseTimeout + std::chrono::seconds(1);

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

// Sends the database process SIGSTOP, and SIGCONT on every way out.
class PausedDatabase {
 public:
  explicit PausedDatabase(pid_t pid) : pid_(pid) {
    paused_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
    if (paused_) {
      EXPECT_TRUE(WaitUntilStopped(pid_, std::chrono::seconds(5)));
    }
  }
  ~PausedDatabase() { Resume(); }
  bool Paused() const { return paused_; }
  void Resume() {
    if (paused_) kill(pid_, SIGCONT);
    paused_ = false;
  }

 private:
  pid_t pid_;
  bool paused_ = false;
};

class DatabaseHangTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"abc", "abd", "abe", "abf"})
      ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  }

  void SetUp() override {
    ASSERT_TRUE(server_.WaitUntilListening());
    ASSERT_TRUE(PrivateDatabase::Instance().Sql(
        "DELETE FROM tavu_flist; INSERT INTO tavu_flist VALUES ('abe', 'abd', NULL);"));
    a_ = LoggedIn(server_.Port(), "abc", PasswordOf("abc"));
    b_ = LoggedIn(server_.Port(), "abd", PasswordOf("abd"));
    c_ = LoggedIn(server_.Port(), "abe", PasswordOf("abe"));
  }

  // A chat from a to b, answered while a database request is pending.
  void ExpectChatAnswered(const std::string& text) {
    ASSERT_TRUE(a_.Send(MakeRequest(REQ_CHAT, 1, {"abd", "\x02", text})));
    EXPECT_TRUE(ExpectMessage(a_, RES_ECHO, 1, {text}));
    EXPECT_TRUE(ExpectMessage(b_, MSG_TALK, 2, {"abc", "\x01", text}));
  }

  ServerProcess server_;
  TestClient a_, b_, c_;
};

TEST_F(DatabaseHangTest, RequestsFailWithinTheTimeOutAndChatGoesOn) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  struct Case {
    const char* name;
    bool logged_in;  // sent by c, else by a connection that has not logged in
    Message request;
    bool answered;  // else no reply: a probe after it is answered first
    uint32_t reply;
    int param;
  };
  const std::vector<Case> cases = {
      {"add", true, MakeRequest(REQ_ADD, 3, {"abd"}), true, RES_ADD_FAIL, 3},
      {"friend list", true, MakeRequest(REQ_INFO, 4), false, 0, 0},
      {"delete", true, MakeRequest(REQ_DELETE, 5, {"abd"}), true, RES_DELETE_FAIL, 5},
      {"log-in", false, MakeRequest(REQ_AUTH, 0, {"abf", PasswordOf("abf")}), false, 0, 0},
  };
  PausedDatabase pause(db.Pid());
  ASSERT_TRUE(pause.Paused());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient fresh;
    if (!c.logged_in) {
      ASSERT_TRUE(fresh.Connect(server_.Port()));
    }
    TestClient& client = c.logged_in ? c_ : fresh;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendSeparately(server_, client, c.request));
    ExpectChatAnswered(std::string("during ") + c.name);
    EXPECT_TRUE(client.ExpectSilence(0)) << "answered before the chat";
    if (c.answered) {
      EXPECT_TRUE(ExpectMessage(client, c.reply, c.param, {}));
    } else if (c.logged_in) {
      EXPECT_TRUE(ExpectNothingWaiting(client));
    } else {
      ASSERT_TRUE(client.Send(BadSignature()));
      EXPECT_TRUE(ExpectMessage(client, RES_ERROR, 0, {}));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LE(took, kAllowed) << "failed after " << took.count() << " ms";
    std::printf("%s failed after %lld ms\n", c.name, static_cast<long long>(took.count()));
  }
  pause.Resume();

  // Served again, by the same server.
  {
    TestClient client(server_.Port());
    EXPECT_EQ(client.Login("abf", PasswordOf("abf")), RES_AUTH_OK);
  }
  EXPECT_EQ(FriendList(c_, 4), (std::vector<std::string>{"\x06", "abd", ""}));
  ASSERT_TRUE(c_.Send(MakeRequest(REQ_ADD, 3, {"abc"})));
  EXPECT_TRUE(ExpectMessage(c_, RES_ADD_OK, 3, {}));
  ASSERT_TRUE(c_.Send(MakeRequest(REQ_DELETE, 5, {"abd"})));
  EXPECT_TRUE(ExpectMessage(c_, RES_DELETE_OK, 5, {}));
  EXPECT_EQ(FriendList(c_, 4), (std::vector<std::string>{"\x06", "abc", ""}));
}

}  // namespace

// A talk message the server accepted for a connection goes out on it even
// when that connection's processing stops before it would next write. The
// recipient (abf, with a small receive buffer) stops reading, and its third
// bad request comes while its processing thread waits for the hung
// database; meanwhile a's lines to it fill its socket and then its outbox,
// until a is told it is unreached. Every line a was told reached it gets,
// whole and in order, before its connection closes.
TEST_F(DatabaseHangTest, AStrikeOutWithTalkWaitingInTheOutbox) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  TestClient slow;
  ASSERT_TRUE(slow.Connect(server_.Port(), true, 4096));
  ASSERT_EQ(slow.Login("abf", PasswordOf("abf")), RES_AUTH_OK);
  for (int strike = 0; strike < 2; ++strike) {
    ASSERT_TRUE(slow.Send(BadSignature()));
    ASSERT_TRUE(ExpectMessage(slow, RES_ERROR, 0, {}));
  }
  PausedDatabase pause(db.Pid());
  ASSERT_TRUE(pause.Paused());
  // Each friend list waits for the database until its time-out and fails
  // without a reply: three of them give the lines time to fill everything.
  // The bad request behind them is taken before any line once they failed.
  const size_t from = server_.OutputSize();
  ASSERT_TRUE(SendSeparately(server_, slow, MakeRequest(REQ_INFO, 4)));
  ASSERT_TRUE(server_.WaitForOccurrences(lines::Line(lines::kADPing), 1, from));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SendSeparately(server_, slow, MakeRequest(REQ_INFO, 4)));
  ASSERT_TRUE(SendRawSeparately(server_, slow, WireBytes(BadSignature())));

  // Lines go in batches, to fill the socket's buffers within the hang; each
  // request is a whole record, so that the server receives them one by one.
  std::vector<std::string> reached;
  bool unreached = false;
  int sent = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(7500);
  while (!unreached && std::chrono::steady_clock::now() < bound) {
    std::vector<std::string> batch;
    for (int i = 0; i < 32; ++i) {
      std::string text = "line " + std::to_string(sent++);
      text.resize(Message::kDataSize - 4, '.');  // "abf" and the byte field take 4
      batch.push_back(text);
      ASSERT_TRUE(a_.Send(MakeRequest(REQ_CHAT, 1, {"abf", "\x02", batch.back()})));
    }
    for (const std::string& text : batch) {
      std::optional<Message> echo = a_.Read();
      ASSERT_TRUE(echo && echo->GetCommand() == RES_ECHO);
      if (echo->GetFieldCount() == 1)
        reached.push_back(text);
      else
        unreached = true;
    }
  }
  ASSERT_TRUE(unreached) << "the outbox did not fill while the database hung; " << reached.size()
                         << " lines reached it";
  EXPECT_EQ(server_.CountInOutput(lines::Line(lines::kSpsDestroyed)), 0u) << "it ended too early";

  // Read it all: the lines, then the end of the connection.
  for (size_t i = 0; i < reached.size(); ++i) {
    ASSERT_TRUE(ExpectMessage(slow, MSG_TALK, 2, {"abc", "\x01", reached[i]}))
        << "line " << i << " of " << reached.size();
  }
  ASSERT_TRUE(server_.WaitForOutput(lines::Line(lines::kSpsDestroyed), from));
  // The receive thread sees the end at its next receive.
  const std::string later = WireBytes(ProbeChat());
  send(slow.Fd(), later.data(), later.size(), MSG_NOSIGNAL);  // may meet a closed socket
  EXPECT_TRUE(slow.WaitForClose());
  EXPECT_EQ(slow.Pending(), 0u) << "more came than the lines";
  pause.Resume();
}
