// Chats to a member while its connection closes and a new connection takes
// its place (Linux gives the newcomer the lowest free descriptor, which is
// often the one just closed). A talk must never reach the newcomer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_lines.h"
#include "tests/e2e_members/members_support.h"

namespace lines = console_lines;

namespace {

constexpr int kRounds = 300;
constexpr auto kRoundsTime = std::chrono::seconds(20);
constexpr int kChatsPerSender = 200000;
constexpr int kNewcomers = 2;

const std::vector<std::string> kSenders = {"snd", "sn2"};

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

// Logs in and takes the reply, skipping talks that may come first: a talk
// handed over as soon as the session has its id goes out before the reply,
// straight from its sender's thread, so on a busy machine many may.
bool LogInAmidTalks(TestClient& client, const std::string& id) {
  if (!client.Send(MakeRequest(REQ_AUTH, 0, {id, PasswordOf(id)}))) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Message> message = client.Read();
    if (!message) return false;
    if (message->GetCommand() == MSG_TALK) continue;
    return message->GetCommand() == RES_AUTH_OK && message->GetFieldCount() == 0;
  }
  return false;
}

struct SenderCounts {
  std::atomic<int> reached{0};
  std::atomic<int> unreached{0};
};

// Chats to xyz until told to stop, checking every echo.
void ChatToXyz(TestClient* client, const std::atomic<bool>* stop, SenderCounts* counts) {
  for (int i = 0; i < kChatsPerSender && !stop->load(); ++i) {
    const std::string text = "r" + std::to_string(i);
    if (!client->Send(MakeRequest(REQ_CHAT, 1, {"xyz", "\x02", text}))) return;
    std::optional<Message> echo = client->Read();
    if (!echo) {
      ADD_FAILURE() << "no echo for chat " << i;
      return;
    }
    const std::vector<std::string> fields = Fields(*echo);
    if (echo->GetCommand() != RES_ECHO || fields.empty() || fields[0] != text) {
      ADD_FAILURE() << "chat " << i << ": " << CommandName(echo->GetCommand());
      return;
    }
    if (fields.size() == 1) {
      ++counts->reached;
    } else if (fields == std::vector<std::string>{text, "xyz", "\x02"}) {
      ++counts->unreached;
    } else {
      ADD_FAILURE() << "chat " << i << ": echo of " << fields.size() << " fields";
      return;
    }
  }
}

TEST(ChatRaceTest, TalksNeverReachTheConnectionThatTookTheDescriptor) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  ASSERT_TRUE(db.Running());
  for (const std::string& id : kSenders) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  ASSERT_TRUE(db.AddMember("xyz", PasswordOf("xyz")));
  ServerProcess server;
  ASSERT_TRUE(server.WaitUntilListening());

  std::vector<TestClient> senders;
  for (const std::string& id : kSenders)
    senders.push_back(LoggedIn(server.Port(), id, PasswordOf(id)));
  std::atomic<bool> stop{false};
  std::vector<SenderCounts> counts(senders.size());
  std::vector<std::thread> threads;
  // Stops and joins the senders on every way out, a failed assertion's too.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner{stop, threads};
  for (size_t i = 0; i < senders.size(); ++i) {
    threads.emplace_back(ChatToXyz, &senders[i], &stop, &counts[i]);
  }

  const auto deadline = std::chrono::steady_clock::now() + kRoundsTime;
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
    SCOPED_TRACE(::testing::Message() << "round " << rounds);
    const size_t mark = server.OutputSize();
    TestClient member(server.Port());
    ASSERT_TRUE(LogInAmidTalks(member, "xyz"));
    // Talks keep coming while it goes, closed or reset.
    if (rounds % 2 == 0) {
      member.Close();
    } else {
      member.Abort();
    }
    // The newcomers come at once, or at a later step of the old
    // connection's teardown (its console lines), or once it is gone.
    const char* const kSteps[] = {nullptr, lines::kSessionDeleted, lines::kWaitSps,
                                  lines::kConnectionClosed};
    const char* step = kSteps[(rounds / 2) % 4];
    if (step) {
      ASSERT_TRUE(server.WaitForOutput(lines::Line(step), mark));
    }
    std::vector<TestClient> newcomers;
    for (int i = 0; i < kNewcomers; ++i) newcomers.emplace_back(server.Port());
    for (TestClient& newcomer : newcomers) {
      ASSERT_TRUE(newcomer.Send(BadSignature()));
      // Anything handed to the newcomer's connection would come before this.
      ASSERT_TRUE(ExpectMessage(newcomer, RES_ERROR, 0, {}));
      newcomer.Close();
    }
    ASSERT_TRUE(
        server.WaitForOccurrences(lines::Line(lines::kConnectionClosed), 1 + kNewcomers, mark));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  int reached = 0;
  for (const SenderCounts& c : counts) reached += c.reached;
  EXPECT_GT(rounds, 0);
  EXPECT_GT(reached, 0) << "no chat ever reached xyz: the race was not run";
  EXPECT_FALSE(server.Exited());
  // The senders are still served.
  for (TestClient& sender : senders) {
    ASSERT_TRUE(sender.Send(ProbeChat()));
    EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, 99, {"probe"}));
  }
  std::printf("%d rounds, %d chats reached xyz\n", rounds, reached);
}

}  // namespace
