// Presence through the real server: the capability request against a
// server that offers presence and one that does not, the whole list's state
// right after asking, each change of a friend told once (log-in, a second
// session, the last one gone, flapping, a friend added or deleted), and a
// client that never asks seeing the very bytes it sees without presence.
//
// Absence is proven with a friend-list request: presence noted before a
// request is taken goes out before its reply, so what comes before
// RES_FRIENDS is all there was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/feature_mask.h"
#include "protocol/presence_message.h"
#include "tests/e2e_members/members_support.h"

namespace {

const std::vector<std::string> kMembers = {"own", "amy", "bob", "cat", "old"};

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

Message AskFor(uint32_t mask, int param = 3) { return FeatureMask::BuildRequest(mask, param); }

// The presence messages waiting on a logged-in connection, as "id on" or
// "id off", read up to the reply of a friend-list request.
std::optional<std::vector<std::string>> PresenceWaiting(TestClient& client) {
  if (!client.Send(MakeRequest(REQ_INFO, 42))) return std::nullopt;
  std::vector<std::string> told;
  for (;;) {
    std::optional<Message> m = client.Read();
    if (!m) {
      ADD_FAILURE() << "no reply to the friend-list probe";
      return std::nullopt;
    }
    if (m->GetCommand() == RES_FRIENDS && m->GetParam() == 42) return told;
    PresenceMessage presence;
    if (!PresenceMessage::Parse(*m, &presence)) {
      ADD_FAILURE() << "unexpected " << CommandName(m->GetCommand());
      return std::nullopt;
    }
    told.push_back(presence.FriendId() + (presence.Online() ? " on" : " off"));
  }
}

class PresenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const std::string& id : kMembers) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  }

  void SetUp() override {
    ASSERT_TRUE(PrivateDatabase::Instance().Sql(
        "DELETE FROM tavu_flist; INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES "
        "('own','amy',NULL), ('own','bob','g'), ('old','amy',NULL), ('old','bob',NULL);"));
  }

  std::unique_ptr<ServerProcess> Start(bool presence) {
    ServerOptions options;
    if (!presence) options.env = {"TAV_PRESENCE=0"};
    auto server = std::make_unique<ServerProcess>(options);
    EXPECT_TRUE(server->WaitUntilListening());
    return server;
  }

  TestClient On(ServerProcess& server, const std::string& id) {
    return LoggedIn(server.Port(), id, PasswordOf(id));
  }
};

TEST_F(PresenceTest, TheRequestIsUnknownWhereNothingIsOfferedAndAnsweredWhereItIs) {
  {
    auto off = Start(false);
    TestClient own = On(*off, "own");
    ASSERT_TRUE(SendSeparately(*off, own, AskFor(FEATURE_PRESENCE)));
    EXPECT_TRUE(ExpectNothingWaiting(own)) << "no reply, as for any unknown command";
    TestClient amy = On(*off, "amy");
    EXPECT_TRUE(ExpectNothingWaiting(own)) << "and no presence";
    ASSERT_TRUE(own.Send(BadSignature()));
    EXPECT_TRUE(ExpectMessage(own, RES_ERROR, 0, {})) << "and no strike: two remain";
  }
  auto on = Start(true);
  TestClient stranger(on->Port());
  ASSERT_TRUE(SendSeparately(*on, stranger, AskFor(FEATURE_PRESENCE)));
  ASSERT_TRUE(stranger.Send(BadSignature()));
  EXPECT_TRUE(ExpectMessage(stranger, RES_ERROR, 0, {})) << "before log-in: no reply";

  struct Case {
    const char* label;
    uint32_t asked;
    uint32_t on;
  };
  const Case cases[] = {{"nothing", 0, 0},
                        {"presence", FEATURE_PRESENCE, FEATURE_PRESENCE},
                        {"presence and additions not offered", 0xFFFFFFFFu, FEATURE_PRESENCE},
                        {"only additions not offered", 0x80000000u, 0}};
  TestClient own = On(*on, "own");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(own.Send(AskFor(c.asked, 9)));
    std::optional<Message> reply = own.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(CommandName(reply->GetCommand()), "RES_FEATURES");
    EXPECT_EQ(reply->GetParam(), 9);
    EXPECT_EQ(reply->GetFieldCount(), 1);
    EXPECT_EQ(reply->GetFieldLength(0), 4);
    EXPECT_EQ(FeatureMask::Read(*reply), c.on);
    std::optional<std::vector<std::string>> told = PresenceWaiting(own);
    ASSERT_TRUE(told);
    if (c.on != 0)
      EXPECT_EQ(*told, (std::vector<std::string>{"amy off", "bob off"})) << "the whole list";
    else
      EXPECT_EQ(*told, std::vector<std::string>{});
  }
}

TEST_F(PresenceTest, EachChangeOfAFriendIsToldOnce) {
  auto server = Start(true);
  TestClient amy = On(*server, "amy");
  TestClient own = On(*server, "own");
  ASSERT_TRUE(own.Send(AskFor(FEATURE_PRESENCE)));
  ASSERT_TRUE(ExpectMessage(own, RES_FEATURES, 3, {std::string("\x01\0\0\0", 4)}));
  // The whole list at once, in id order, before anything else.
  EXPECT_TRUE(ExpectMessage(own, MSG_PRESENCE, 0, {"amy", std::string(1, FRIEND_ONLINE)}));
  EXPECT_TRUE(ExpectMessage(own, MSG_PRESENCE, 0, {"bob", std::string(1, FRIEND_OFFLINE)}));

  std::vector<TestClient> bob;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> told;
  };
  const std::vector<Step> steps = {
      {"log-in", [&] { bob.push_back(On(*server, "bob")); }, {"bob on"}},
      {"second session", [&] { bob.push_back(On(*server, "bob")); }, {}},
      {"first session gone", [&] { CloseAndWait(*server, bob[0]); }, {}},
      {"last session gone", [&] { CloseAndWait(*server, bob[1]); }, {"bob off"}},
      {"someone not on the list", [&] { bob.push_back(On(*server, "cat")); }, {}},
      {"a friend added is told",
       [&] {
         ASSERT_TRUE(own.Send(MakeRequest(REQ_ADD, 1, {"cat"})));
         ASSERT_TRUE(ExpectMessage(own, RES_ADD_OK, 1, {}));
       },
       {"cat on"}},
      {"a friend deleted is not",
       [&] {
         ASSERT_TRUE(own.Send(MakeRequest(REQ_DELETE, 1, {"amy"})));
         ASSERT_TRUE(ExpectMessage(own, RES_DELETE_OK, 1, {}));
         CloseAndWait(*server, amy);
       },
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(PresenceWaiting(own), step.told);
  }

  // Flapping: every message says something new, and the last one the state
  // the friend is in.
  for (int i = 0; i < 20; ++i) {
    TestClient flap = On(*server, "bob");
    CloseAndWait(*server, flap);
  }
  TestClient last = On(*server, "bob");
  std::optional<std::vector<std::string>> told = PresenceWaiting(own);
  ASSERT_TRUE(told);
  ASSERT_FALSE(told->empty());
  EXPECT_LE(told->size(), 41u);
  EXPECT_EQ(told->back(), "bob on");
  for (size_t i = 1; i < told->size(); ++i) EXPECT_NE((*told)[i], (*told)[i - 1]) << i;
}

// A client that never asks sees byte for byte what it sees from a server
// without presence, while its friends come and go around it.
TEST_F(PresenceTest, AClientThatNeverAsksSeesTheSameBytes) {
  const auto script = [this](bool presence) {
    SetUp();
    auto server = Start(presence);
    std::vector<std::string> seen;
    const auto take = [&seen](TestClient& client, int messages) {
      ReadWireHex(client, messages, seen);
    };
    TestClient old(server->Port());
    old.Send(MakeRequest(REQ_AUTH, 0, {"old", PasswordOf("old")}));
    take(old, 1);
    // A watcher beside it, where presence is offered.
    TestClient own = On(*server, "own");
    if (presence) {
      own.Send(AskFor(FEATURE_PRESENCE));
      EXPECT_TRUE(ExpectMessage(own, RES_FEATURES, 3, {std::string("\x01\0\0\0", 4)}));
    }
    TestClient amy = On(*server, "amy");
    old.Send(MakeRequest(REQ_INFO, 1));
    take(old, 1);
    old.Send(MakeRequest(REQ_CHAT, 2, {"amy", "\x05", "bob", "\x06", "hello"}));
    take(old, 1);
    TestClient bob = On(*server, "bob");
    CloseAndWait(*server, amy);
    old.Send(MakeRequest(REQ_ADD, 4, {"cat"}));
    take(old, 1);
    TestClient cat = On(*server, "cat");
    old.Send(MakeRequest(REQ_DELETE, 5, {"amy"}));
    take(old, 1);
    old.Send(MakeRequest(REQ_INFO, 6));
    take(old, 1);
    cat.Send(MakeRequest(REQ_CHAT, 7, {"old", "\x01", "hi old"}));
    take(old, 1);
    take(cat, 1);
    EXPECT_TRUE(ExpectNothingWaiting(old));
    return seen;
  };
  const std::vector<std::string> without = script(false);
  const std::vector<std::string> with = script(true);
  EXPECT_EQ(without.size(), 8u);
  EXPECT_EQ(with, without);
}

}  // namespace
