// Log-in through the real server and the private database: the reply, its
// param and field count, the strike it costs, and what the session then is.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e_members/members_support.h"

namespace {

// Mixed case and a digit let the table vary one thing at a time: right-PW1 differs from it in case
// alone, and Right-pw11 by one added byte.
const std::string kAbcPassword = "Right-pw1";
const std::string kAbcdPassword = "abcd-pass";
// Exactly 16 bytes, as is the password below it. The table logs in with both at that length, and
// adding one x to either turns the reply into RES_ERROR.
const std::string kSixteenId = "sixteen-byte-id!";
const std::string kSixteenPassword = "0123456789abcdef";
// Four bytes: q, a single quote, a double quote and a backslash. The table also tries it with a
// second backslash, which must be taken for a different id.
const std::string kQuotedId = "q'\"\\";
const std::string kQuotedPassword = "quoted-pw";
const std::string kHelperPassword = "helper-pw";

class LoginTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these rows, while each test gets a server of
  // its own. A failed ASSERT here leaves later members missing, so the order follows need: hlp and
  // abcd exist before the friend row that joins them.
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    ASSERT_TRUE(db.AddMember("abc", kAbcPassword));
    ASSERT_TRUE(db.AddMember("abcd", kAbcdPassword));
    ASSERT_TRUE(db.AddMember(kSixteenId, kSixteenPassword));
    ASSERT_TRUE(db.AddMember(kQuotedId, kQuotedPassword));
    ASSERT_TRUE(db.AddMember("hlp", kHelperPassword));
    // ReachableAsAbcd reads this row back through the friend list as the fields \x06, abcd and an
    // empty one.
    ASSERT_TRUE(
        db.Sql("INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES ('hlp', 'abcd', NULL);"));
    // Ids c01 to c08 with passwords pw-1 to pw-8: the zero is in the id only.
    // ClientsLoggingInAtOnceAreAllAnswered builds the same pairs.
    for (int i = 1; i <= 8; ++i)
      ASSERT_TRUE(db.AddMember("c0" + std::to_string(i), "pw-" + std::to_string(i)));
  }

  // GoogleTest makes a new fixture for each test, so each one starts with a fresh server. A fatal
  // failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(server_.WaitUntilListening()); }

  ServerProcess server_;
};

// Chatting to abc reaches the connection that logged in as abc.
void ReachableAsAbc(ServerProcess& server, TestClient& abc) {
  // The numbers cross over on the way. The chat's param 2 arrives as the talk message's second
  // field, \x02, and the byte after the recipient, \x01, arrives as its param.
  TestClient helper = LoggedIn(server.Port(), "hlp", kHelperPassword);
  ASSERT_TRUE(helper.Send(MakeRequest(REQ_CHAT, 2, {"abc", "\x01", "hi"})));
  EXPECT_TRUE(ExpectMessage(helper, RES_ECHO, 2, {"hi"}));
  EXPECT_TRUE(ExpectMessage(abc, MSG_TALK, 1, {"hlp", "\x02", "hi"}));
  // The case that follows waits for a "closed" line of its own connection. The helper's line must
  // be out before that, or it could be taken for the other one.
  CloseAndWait(server, helper);
}

// abcd's session holds its whole id: chats to abcd reach it, friends list
// it online, and its own talk carries its id.
void ReachableAsAbcd(ServerProcess& server, TestClient& abcd) {
  TestClient helper = LoggedIn(server.Port(), "hlp", kHelperPassword);
  ASSERT_TRUE(helper.Send(MakeRequest(REQ_CHAT, 2, {"abcd", "\x01", "hi"})));
  EXPECT_TRUE(ExpectMessage(helper, RES_ECHO, 2, {"hi"}));
  EXPECT_TRUE(ExpectMessage(abcd, MSG_TALK, 1, {"hlp", "\x02", "hi"}));
  // The optional result equals the vector only if it holds one, so a failed request fails here
  // too.
  EXPECT_EQ(FriendList(helper), (std::vector<std::string>{"\x06", "abcd", ""}));
  // The other direction, with numbers that differ from the first chat: param 3 and byte \x05 must
  // reach the helper as field \x03 and param 5.
  ASSERT_TRUE(abcd.Send(MakeRequest(REQ_CHAT, 3, {"hlp", "\x05", "yo"})));
  EXPECT_TRUE(ExpectMessage(abcd, RES_ECHO, 3, {"yo"}));
  EXPECT_TRUE(ExpectMessage(helper, MSG_TALK, 5, {"abcd", "\x03", "yo"}));
  CloseAndWait(server, helper);
}

// All cases run against one server, each on its own connection: log in or be refused, run the
// optional check, use up the remaining strikes, then wait for the teardown. Strikes belong to a
// connection, so one case does not shorten the next.
TEST_F(LoginTest, RepliesStrikesAndSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    bool logged_in_before;  // a right log-in as abc first
    uint32_t reply;
    // True when the request costs one strike. In the table this goes with each refusal, whether
    // RES_AUTH_FAIL or RES_ERROR.
    bool strike;
    // Runs between the reply and the strike count, so it must spend no strike and leave no message
    // unread on the client. A nullptr means no further check.
    std::function<void(ServerProcess&, TestClient&)> then;
  };
  const std::string seventeen = kSixteenId + "x";
  // Two kinds of refusal: a request of the right shape that matches no member gets RES_AUTH_FAIL.
  // One with a wrong field count, an empty or 17-byte field, or sent when already logged in gets
  // RES_ERROR.
  const std::vector<Case> cases = {
      {"right password", {"abc", kAbcPassword}, false, RES_AUTH_OK, false, ReachableAsAbc},
      {"wrong password", {"abc", "Wrong-pw1"}, false, RES_AUTH_FAIL, true, nullptr},
      {"password differs in case", {"abc", "right-PW1"}, false, RES_AUTH_FAIL, true, nullptr},
      {"password with a byte more",
       {"abc", kAbcPassword + "1"},
       false,
       RES_AUTH_FAIL,
       true,
       nullptr},
      {"unknown id", {"zzz", kAbcPassword}, false, RES_AUTH_FAIL, true, nullptr},
      {"id differs in case", {"ABC", kAbcPassword}, false, RES_AUTH_FAIL, true, nullptr},
      {"16-byte id and password",
       {kSixteenId, kSixteenPassword},
       false,
       RES_AUTH_OK,
       false,
       nullptr},
      {"unknown 16-byte id",
       {"sixteen-byte-id?", kSixteenPassword},
       false,
       RES_AUTH_FAIL,
       true,
       nullptr},
      {"17-byte id", {seventeen, kSixteenPassword}, false, RES_ERROR, true, nullptr},
      {"17-byte password", {kSixteenId, kSixteenPassword + "x"}, false, RES_ERROR, true, nullptr},
      {"empty password", {"abc", ""}, false, RES_ERROR, true, nullptr},
      {"empty id", {"", kAbcPassword}, false, RES_ERROR, true, nullptr},
      {"one field", {"abc"}, false, RES_ERROR, true, nullptr},
      {"three fields", {"abc", kAbcPassword, "x"}, false, RES_ERROR, true, nullptr},
      {"second log-in, right password", {"abc", kAbcPassword}, true, RES_ERROR, true, nullptr},
      {"4-character id", {"abcd", kAbcdPassword}, false, RES_AUTH_OK, false, ReachableAsAbcd},
      {"quotes and backslash in the id",
       {kQuotedId, kQuotedPassword},
       false,
       RES_AUTH_OK,
       false,
       nullptr},
      {"quoted id with another byte",
       {"q'\"\\\\", kQuotedPassword},
       false,
       RES_AUTH_FAIL,
       true,
       nullptr},
      {"id that would widen the statement",
       {"' OR '1'='1", kAbcPassword},
       false,
       RES_AUTH_FAIL,
       true,
       nullptr},
      {"id with a LIKE wildcard", {"ab%", kAbcPassword}, false, RES_AUTH_FAIL, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server_.Port());
    if (c.logged_in_before) {
      // A right log-in costs nothing, so the second one is the connection's first strike and the
      // count below still expects 1.
      ASSERT_EQ(client.Login("abc", kAbcPassword), RES_AUTH_OK);
    }
    // The param is not read: replies keep 0.
    ASSERT_TRUE(client.Send(MakeRequest(REQ_AUTH, 9, c.fields)));
    ASSERT_TRUE(ExpectMessage(client, c.reply, 0, {}));
    if (c.then) c.then(server_, client);
    // A connection without strikes has two bad requests answered and is stopped by the third. When
    // the case's own request was a strike, one more is answered and the next stops it.
    const size_t stopped = ExpectStrikesLeft(server_, client, c.strike ? 1 : 2);
    // The server may tear the connection down before Close is called, so the search starts at the
    // offset taken before the stopping request.
    CloseAndWait(server_, client, stopped);
  }
}

// A stored value that is no password hash never logs in; the server names
// the member on standard error once, and never shows the value.
TEST_F(LoginTest, StoredValueThatIsNoHashNeverLogsIn) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  struct Case {
    std::string id;
    // std::nullopt stores SQL NULL, which is a different case from the empty string of emp.
    std::optional<std::string> stored;
    std::string tried;  // the stored value itself, or what a careless read gives
  };
  const std::vector<Case> cases = {
      {"ptx", std::string("plain-Secret"), "plain-Secret"},
      {"emp", std::string(""), "x"},
      {"nul", std::nullopt, "NULL"},
  };
  for (const Case& c : cases) ASSERT_TRUE(InsertMemberRow(db, c.id, c.stored));
  ASSERT_TRUE(InsertMemberRow(db, "mrk", std::string("marker")));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TestClient client(server_.Port());
    // The second attempt shows that the line on standard error is written once per member and not
    // per attempt. Two refusals also use up the answered strikes, so the next bad request stops
    // the connection: hence 0 below.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_EQ(client.Login(c.id, c.tried), RES_AUTH_FAIL);
    }
    const size_t stopped = ExpectStrikesLeft(server_, client, 0);
    CloseAndWait(server_, client, stopped);
  }
  // A line about mrk comes after all the others: once it is read, every
  // earlier line is.
  TestClient marker(server_.Port());
  // The stored text differs from the id on purpose: "mrk" does not occur in "marker", so the line
  // naming the member cannot trip the search for the value at the end.
  ASSERT_EQ(marker.Login("mrk", "marker"), RES_AUTH_FAIL);
  ASSERT_TRUE(server_.WaitForErrors("mrk"));

  const std::string errors = server_.Errors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Counts the lines that contain the id, not its occurrences: a line naming it twice counts
    // once.
    int lines = 0;
    size_t from = 0;
    while (from < errors.size()) {
      size_t end = errors.find('\n', from);
      // A last line without a newline is still counted: end becomes the size, from goes one past
      // it, and the loop ends.
      if (end == std::string::npos) end = errors.size();
      if (errors.substr(from, end - from).find(c.id) != std::string::npos) ++lines;
      from = end + 1;
    }
    EXPECT_EQ(lines, 1) << errors;
  }
  EXPECT_EQ(errors.find("plain-Secret"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("marker"), std::string::npos) << errors;
}

TEST_F(LoginTest, ClientsLoggingInAtOnceAreAllAnswered) {
  struct Attempt {
    std::string id, password;
    uint32_t reply;
  };
  std::vector<Attempt> attempts;
  // The fifth attempt has a wrong password, so one refusal among seven successes shows whether
  // replies go to the connections they belong to.
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    attempts.push_back(
        {"c0" + n, i == 5 ? "wrong" : "pw-" + n, i == 5 ? RES_AUTH_FAIL : RES_AUTH_OK});
  }
  std::vector<TestClient> clients;
  for (size_t i = 0; i < attempts.size(); ++i) clients.emplace_back(server_.Port());
  // Every request is sent before the first reply is read, so the server has the log-ins pending
  // together. Merging this loop with the next would run them one after another.
  for (size_t i = 0; i < attempts.size(); ++i) {
    ASSERT_TRUE(clients[i].Send(MakeRequest(REQ_AUTH, 0, {attempts[i].id, attempts[i].password})));
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].id);
    EXPECT_TRUE(ExpectMessage(clients[i], attempts[i].reply, 0, {}));
  }
  // Each connection holds its own member: a chat to c01 reaches the first.
  ASSERT_TRUE(clients[1].Send(MakeRequest(REQ_CHAT, 0, {"c01", "\x07", "c05", "\x08", "hey"})));
  // c05 was refused above and has no session, so the echo hands its name and its byte back after
  // the text. c01 was reached and is not listed.
  EXPECT_TRUE(ExpectMessage(clients[1], RES_ECHO, 0, {"hey", "c05", "\x08"}));
  // The chat's param was 0, so the second field is one zero byte. It is built by count because the
  // literal "\x00" would convert to an empty string.
  EXPECT_TRUE(ExpectMessage(clients[0], MSG_TALK, 7, {"c02", std::string(1, '\0'), "hey"}));
}

}  // namespace
