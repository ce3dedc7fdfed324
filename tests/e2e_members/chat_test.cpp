// Chat relay through the real server: talk messages to the reached, the echo
// to the sender with the unreached, strikes for malformed requests, a
// recipient that does not read, and a member on several connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_members/members_support.h"
#include "tests/harness/process_state.h"
#include "tests/harness/spawn_child.h"

namespace {

// The connections logged in for every test, and their passwords.
const std::vector<std::string> kMembers = {"snd", "r01", "r02", "abc", "z"};
const std::string kSpare = "s2";  // logs in on fresh connections

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

std::string Byte(int value) { return std::string(1, static_cast<char>(value)); }

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends chats to one recipient in batches of whole records and checks that
// every echo says it was reached; the texts (filled up with dots to width)
// go to sent.
bool ChatInBatches(TestClient& sender, const std::string& to, int count, int batchSize,
                   const std::string& prefix, std::vector<std::string>& sent, size_t width = 0) {
  for (int first = 0; first < count; first += batchSize) {
    std::vector<std::string> texts;
    std::string batch;
    for (int i = first; i < first + batchSize && i < count; ++i) {
      texts.push_back(prefix + std::to_string(i));
      if (texts.back().size() < width) texts.back().resize(width, '.');
      batch += RecordBytes(MakeRequest(REQ_CHAT, 1, {to, "\x02", texts.back()}));
    }
    if (!sender.SendRaw(batch)) return false;
    for (const std::string& text : texts) {
      if (!ExpectMessage(sender, RES_ECHO, 1, {text})) return false;
      sent.push_back(text);
    }
  }
  return true;
}

class ChatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const std::string& id : kMembers) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
    ASSERT_TRUE(db.AddMember(kSpare, PasswordOf(kSpare)));
  }

  void SetUp() override {
    ASSERT_TRUE(server_.WaitUntilListening());
    for (const std::string& id : kMembers) {
      clients_[id] = LoggedIn(server_.Port(), id, PasswordOf(id));
    }
  }

  // No fixture connection has anything waiting.
  void ExpectAllQuiet() {
    for (auto& [id, client] : clients_) {
      SCOPED_TRACE("at " + id);
      EXPECT_TRUE(ExpectNothingWaiting(client));
    }
  }

  ServerProcess server_;
  std::map<std::string, TestClient> clients_;
};

TEST_F(ChatTest, RelaysToTheReachedAndEchoesTheRest) {
  struct Talk {
    std::string to;
    int param;  // the recipient byte
    std::string text;
  };
  struct Case {
    const char* name;
    uint32_t code;
    int param;
    std::vector<std::string> fields;
    std::vector<Talk> talks;  // in the order each recipient gets them
    std::vector<std::string> echo;
  };
  const std::string text64(64, 't');
  const std::string text67 = std::string(64, 'u') + "vwx";
  const std::string text63(63, 'p');
  const std::vector<Case> cases = {
      {"text only", REQ_CHAT, 3, {"hello"}, {}, {"hello"}},
      {"two recipients, the second logged in",
       REQ_CHAT,
       4,
       {"off", "\x11", "r02", "\x12", "hi"},
       {{"r02", 0x12, "hi"}},
       {"hi", "off", "\x11"}},
      {"two reached",
       REQ_CHAT,
       -2,
       {"r01", "\x01", "r02", "\x02", "both"},
       {{"r01", 1, "both"}, {"r02", 2, "both"}},
       {"both"}},
      {"listed twice",
       REQ_CHAT,
       0,
       {"r01", "\x01", "r01", "\x03", "twice"},
       {{"r01", 1, "twice"}, {"r01", 3, "twice"}},
       {"twice"}},
      {"to oneself: the talk comes before the echo",
       REQ_CHAT,
       1,
       {"snd", "\x09", "me"},
       {{"snd", 9, "me"}},
       {"me"}},
      {"abcd does not reach abc", REQ_CHAT, 0, {"abcd", "\x04", "x"}, {}, {"x", "abcd", "\x04"}},
      {"ab reaches nobody", REQ_CHAT, 0, {"ab", "\x04", "x"}, {}, {"x", "ab", "\x04"}},
      {"an empty id is never reached", REQ_CHAT, 0, {"", "\x07", "x"}, {}, {"x", "", "\x07"}},
      {"an empty byte field gives 0",
       REQ_CHAT,
       0,
       {"r01", "", "off", "", "x"},
       {{"r01", 0, "x"}},
       {"x", "off", Byte(0)}},
      {"a longer byte field gives its first byte",
       REQ_CHAT,
       0,
       {"r01", "\x05\x09", "off", "\x06\x0a", "x"},
       {{"r01", 5, "x"}},
       {"x", "off", "\x06"}},
      {"negative recipient byte", REQ_CHAT, 0, {"r01", "\xff", "x"}, {{"r01", -1, "x"}}, {"x"}},
      {"command value 0 is a chat", 0, 2, {"r01", "\x01", "zero"}, {{"r01", 1, "zero"}}, {"zero"}},
      {"six recipients",
       REQ_CHAT,
       0,
       {"r01", "\x01", "r02", "\x02", "abc", "\x03", "z", "\x04", "off", "\x05", "snd", "\x06",
        "t"},
       {{"r01", 1, "t"}, {"r02", 2, "t"}, {"abc", 3, "t"}, {"z", 4, "t"}, {"snd", 6, "t"}},
       {"t", "off", "\x05"}},
      {"a text that just fits beside the sender id",
       REQ_CHAT,
       0,
       {"z", "", text64},
       {{"z", 0, text64}},
       {text64}},
      {"a longer text is cut in the talk",
       REQ_CHAT,
       0,
       {"z", "", text67},
       {{"z", 0, text67.substr(0, 64)}},
       {text67}},
      {"the echo cuts its text to list every unreached pair",
       REQ_CHAT,
       0,
       {"1", "", "2", "", "3", "", "4", "", "5", "", text63},
       {},
       {text63.substr(0, 58), "1", Byte(0), "2", Byte(0), "3", Byte(0), "4", Byte(0), "5",
        Byte(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient& sender = clients_["snd"];
    ASSERT_TRUE(sender.Send(MakeRequest(c.code, c.param, c.fields)));
    // The sender's own talk messages come before its echo.
    for (const Talk& talk : c.talks) {
      if (talk.to != "snd") continue;
      EXPECT_TRUE(ExpectMessage(sender, MSG_TALK, talk.param, {"snd", Byte(c.param), talk.text}));
    }
    EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, c.param, c.echo));
    for (const Talk& talk : c.talks) {
      if (talk.to == "snd") continue;
      SCOPED_TRACE("at " + talk.to);
      EXPECT_TRUE(ExpectMessage(clients_[talk.to], MSG_TALK, talk.param,
                                {"snd", Byte(c.param), talk.text}));
    }
    ExpectAllQuiet();
  }
}

TEST_F(ChatTest, MalformedAndUnauthorisedRequests) {
  struct Case {
    const char* name;
    bool logged_in;
    std::vector<std::string> fields;
    bool error;  // RES_ERROR and a strike; else no reply and no strike
  };
  const std::vector<Case> cases = {
      {"2 fields, logged in", true, {"r01", "x"}, true},
      {"2 fields, not logged in", false, {"r01", "x"}, true},
      {"4 fields, logged in", true, {"r01", "\x01", "r02", "x"}, true},
      {"no field, logged in", true, {}, true},
      {"well formed, not logged in", false, {"r01", "\x01", "hi"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server_.Port());
    if (c.logged_in) {
      ASSERT_EQ(client.Login(kSpare, PasswordOf(kSpare)), RES_AUTH_OK);
    }
    const Message request = MakeRequest(REQ_CHAT, 5, c.fields);
    if (c.error) {
      ASSERT_TRUE(client.Send(request));
      EXPECT_TRUE(ExpectMessage(client, RES_ERROR, 0, {}));
    } else {
      ASSERT_TRUE(SendSeparately(server_, client, request));
    }
    const size_t stopped = ExpectStrikesLeft(server_, client, c.error ? 1 : 2);
    CloseAndWait(server_, client, stopped);
    ExpectAllQuiet();
  }
}

// r02 never reads while snd chats to it and r01 chats to abc. The talks
// wait in r02's outbox; once it is full, r02 is reported unreached and
// nobody else is held up. When r02 reads, it gets every talk that was
// handed over, whole and in order, and is reached again.
//
// The kernel's buffers on the way to r02 take megabytes before the
// server's send to it blocks: tens of thousands of talks. The chats go out
// in batches of whole 100-byte records (one receive takes each whole), so
// the buffers fill in seconds: the server drops a peer that has taken
// nothing for 30 s.
TEST_F(ChatTest, ARecipientThatDoesNotReadHoldsUpNobody) {
  constexpr int kBatch = 32;
  constexpr int kBound = 200000;
  constexpr auto kFillTime = std::chrono::seconds(20);
  TestClient& sender = clients_["snd"];
  TestClient& other = clients_["r01"];
  TestClient& stuck = clients_["r02"];
  // Its receive buffer is small from before it connects, so the window it
  // offers stays small. The fixture's r02 goes first: a chat must not find
  // its session.
  CloseAndWait(server_, stuck);
  ASSERT_TRUE(stuck.Connect(server_.Port(), true, 2048));
  ASSERT_EQ(stuck.Login("r02", PasswordOf("r02")), RES_AUTH_OK);
  const auto text_of = [](int i) {
    std::string text = "n" + std::to_string(i) + " ";
    text.resize(60, '.');
    return text;
  };

  std::vector<std::string> handed_over;  // texts of the talks r02 must get
  bool full = false;
  const auto deadline = std::chrono::steady_clock::now() + kFillTime;
  for (int first = 0; first < kBound && !full; first += kBatch) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
        << "r02 was still reached after " << handed_over.size() << " chats";
    std::string batch;
    for (int i = first; i < first + kBatch; ++i) {
      batch += RecordBytes(MakeRequest(REQ_CHAT, 1, {"r02", "\x02", text_of(i)}));
    }
    ASSERT_TRUE(sender.SendRaw(batch));
    for (int i = first; i < first + kBatch; ++i) {
      std::optional<Message> echo = sender.Read();
      ASSERT_TRUE(echo) << "no echo for chat " << i << " to the recipient that does not read";
      ASSERT_EQ(echo->GetCommand(), RES_ECHO);
      const std::vector<std::string> fields = Fields(*echo);
      if (fields.size() == 1) {
        ASSERT_EQ(fields[0], text_of(i));
        handed_over.push_back(fields[0]);
      } else {
        ASSERT_EQ(fields, (std::vector<std::string>{text_of(i), "r02", "\x02"}));
        full = true;
      }
    }
    // Another pair's chat flows meanwhile.
    const std::string text = "other " + std::to_string(first);
    ASSERT_TRUE(other.Send(MakeRequest(REQ_CHAT, 2, {"abc", "\x03", text})));
    ASSERT_TRUE(ExpectMessage(other, RES_ECHO, 2, {text}));
    ASSERT_TRUE(ExpectMessage(clients_["abc"], MSG_TALK, 3, {"r01", "\x02", text}));
  }
  ASSERT_TRUE(full) << "r02 was still reached after " << kBound << " chats";
  EXPECT_GE(handed_over.size(), 64u) << "r02 was reported unreached before its outbox could fill";
  std::printf("%zu talks handed over to r02 before it was unreached\n", handed_over.size());

  // In one request, the others are reached whatever r02's outbox does. It
  // may have room for one again by now: the kernel keeps moving bytes into
  // r02's small window, and each one that leaves lets a talk out.
  ASSERT_TRUE(sender.Send(MakeRequest(REQ_CHAT, 1, {"r02", "\x02", "abc", "\x04", "mixed"})));
  {
    std::optional<Message> echo = sender.Read();
    ASSERT_TRUE(echo) << "no echo for the chat to r02 and abc";
    ASSERT_EQ(echo->GetCommand(), RES_ECHO);
    const std::vector<std::string> fields = Fields(*echo);
    if (fields.size() == 1) {
      ASSERT_EQ(fields[0], "mixed");
      handed_over.push_back("mixed");
    } else {
      ASSERT_EQ(fields, (std::vector<std::string>{"mixed", "r02", "\x02"}));
    }
  }
  EXPECT_TRUE(ExpectMessage(clients_["abc"], MSG_TALK, 4, {"snd", "\x01", "mixed"}));
  // Log-in and the session table are not held up either.
  TestClient late = LoggedIn(server_.Port(), kSpare, PasswordOf(kSpare));

  for (size_t i = 0; i < handed_over.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "talk " << i << " of " << handed_over.size());
    ASSERT_TRUE(ExpectMessage(stuck, MSG_TALK, 2, {"snd", "\x01", handed_over[i]}));
  }
  ASSERT_TRUE(sender.Send(MakeRequest(REQ_CHAT, 1, {"r02", "\x02", "again"})));
  EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"again"}));
  EXPECT_TRUE(ExpectMessage(stuck, MSG_TALK, 2, {"snd", "\x01", "again"}));
  ExpectAllQuiet();
}

// A member on two connections gets every line on both, each sender's in the
// order sent, while two senders chat at once; the echo counts the member
// reached. (Each round is read before the next is sent: a connection that
// falls 64 lines behind misses lines by design.) Once one connection goes,
// the other goes on getting them.
TEST_F(ChatTest, EverySessionOfAMemberGetsEveryLineInOrder) {
  constexpr int kRounds = 25, kBatch = 16;
  TestClient older = LoggedIn(server_.Port(), kSpare, PasswordOf(kSpare));
  TestClient newer = LoggedIn(server_.Port(), kSpare, PasswordOf(kSpare));
  const std::vector<std::string> senders = {"snd", "r01"};
  std::map<std::string, std::vector<std::string>> sent;
  std::map<TestClient*, std::map<std::string, std::vector<std::string>>> got;
  for (int round = 0; round < kRounds; ++round) {
    // Both senders' batches are in flight at once.
    for (const std::string& id : senders) {
      std::string batch;
      for (int i = 0; i < kBatch; ++i) {
        sent[id].push_back(id + " " + std::to_string(round * kBatch + i));
        batch += RecordBytes(MakeRequest(REQ_CHAT, 1, {kSpare, "\x02", sent[id].back()}));
      }
      ASSERT_TRUE(clients_[id].SendRaw(batch));
    }
    for (const std::string& id : senders)
      for (size_t i = sent[id].size() - kBatch; i < sent[id].size(); ++i)
        ASSERT_TRUE(ExpectMessage(clients_[id], RES_ECHO, 1, {sent[id][i]}));
    for (TestClient* session : {&older, &newer}) {
      for (int i = 0; i < 2 * kBatch; ++i) {
        std::optional<Message> talk = session->Read();
        ASSERT_TRUE(talk) << "round " << round << ": talk " << i << " did not come";
        ASSERT_EQ(CommandName(talk->GetCommand()), CommandName(MSG_TALK));
        const std::vector<std::string> fields = Fields(*talk);
        ASSERT_EQ(fields.size(), 3u);
        got[session][fields[0]].push_back(fields[2]);
      }
    }
  }
  for (TestClient* session : {&older, &newer}) {
    SCOPED_TRACE(session == &older ? "older" : "newer");
    for (const std::string& id : senders) EXPECT_EQ(got[session][id], sent[id]) << "from " << id;
    EXPECT_TRUE(ExpectNothingWaiting(*session));
  }

  CloseAndWait(server_, older);
  ASSERT_TRUE(clients_["snd"].Send(MakeRequest(REQ_CHAT, 1, {kSpare, "\x02", "one left"})));
  EXPECT_TRUE(ExpectMessage(clients_["snd"], RES_ECHO, 1, {"one left"}));
  EXPECT_TRUE(ExpectMessage(newer, MSG_TALK, 2, {"snd", "\x01", "one left"}));
  ExpectAllQuiet();
}

// The member's older session is a real client process, stopped with SIGSTOP
// (a laptop gone to sleep): its socket takes nothing. The newer session gets
// every line, in order, and the sender is told each reached; the older one
// gets what its buffers and outbox took, and misses the rest.
TEST_F(ChatTest, AStoppedOlderSessionDoesNotKeepTheNewerFromItsLines) {
  // Lines of 96 bytes, more than the kernel's largest buffers on the way to
  // the stopped client hold (4 MB for the server's send side, the client's
  // receive window) and its outbox.
  constexpr int kLines = 50000;
  char folder[] = "/tmp/tav-frozen-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string passwordFile = std::string(folder) + "/password";
  const std::string outFile = std::string(folder) + "/out";
  const std::string errFile = std::string(folder) + "/err";
  std::ofstream(passwordFile) << PasswordOf(kSpare) << "\n";
  const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  ChildLaunch launch;
  launch.argv = {TAV_CLIENT_PATH, "--port", std::to_string(server_.Port()),
                 "--id",          kSpare,   "--password-file",
                 passwordFile,    "listen"};
  launch.env = ChildEnvironment({"TAV_"}, {});
  launch.stdout_fd = out;
  launch.stderr_fd = err;
  const pid_t frozen = SpawnChild(launch);
  close(out);
  close(err);
  ASSERT_GT(frozen, 0);
  // Logged in and reading: it prints a line sent to it.
  TestClient& sender = clients_["snd"];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FileText(errFile).find("listening as " + kSpare) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << FileText(errFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sender.Send(MakeRequest(REQ_CHAT, 1, {kSpare, "\x02", "awake"})));
  ASSERT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"awake"}));
  while (FileText(outFile).find("snd: awake\n") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << FileText(outFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntilStopped(frozen, std::chrono::seconds(10)));

  TestClient newer = LoggedIn(server_.Port(), kSpare, PasswordOf(kSpare));
  std::vector<std::string> sent;
  size_t read = 0;
  // The newer one reads every few hundred lines, well within its buffers.
  for (int first = 0; first < kLines; first += 200) {
    ASSERT_TRUE(
        ChatInBatches(sender, kSpare, 200, 32, "f" + std::to_string(first) + ".", sent, 60));
    for (; read < sent.size(); ++read) {
      SCOPED_TRACE(sent[read]);
      ASSERT_TRUE(ExpectMessage(newer, MSG_TALK, 2, {"snd", "\x01", sent[read]}));
    }
  }
  EXPECT_TRUE(ExpectNothingWaiting(newer));

  // Woken, the older client reads what was handed to it. Its outbox may
  // still be full for a moment: lines go on until one reaches it too, and
  // the older client has printed fewer lines than were sent before it.
  ASSERT_EQ(kill(frozen, SIGCONT), 0);
  const auto wakeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool exited = false;
  for (int i = 0; FileText(outFile).find("snd: last") == std::string::npos; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), wakeDeadline);
    const std::string text = "last " + std::to_string(i);
    ASSERT_TRUE(sender.Send(MakeRequest(REQ_CHAT, 1, {kSpare, "\x02", text})));
    ASSERT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {text}));
    ASSERT_TRUE(ExpectMessage(newer, MSG_TALK, 2, {"snd", "\x01", text}));
    if (WaitForChildExit(frozen, std::chrono::milliseconds(20))) {
      exited = true;  // the server gave up on it: it missed the rest
      break;
    }
  }
  if (!exited) {
    kill(frozen, SIGTERM);
    EXPECT_TRUE(WaitForChildExit(frozen, std::chrono::seconds(10)));
  }
  const std::string printed = FileText(outFile);
  size_t lines = 0;
  for (size_t at = printed.find("snd: f"); at != std::string::npos;
       at = printed.find("snd: f", at + 1))
    ++lines;
  EXPECT_LT(lines, static_cast<size_t>(kLines)) << "the stopped client missed nothing";
  std::printf("the stopped session took %zu of %d lines\n", lines, kLines);
  for (const std::string& file : {passwordFile, outFile, errFile}) unlink(file.c_str());
  rmdir(folder);
  ExpectAllQuiet();
}

// Three senders chat to one recipient that reads in bursts, with a small
// receive buffer, and sends chats of its own meanwhile: some talks go
// straight to its socket, others wait in its outbox while its socket is full
// or its processing thread writes. Every record arrives whole, each sender's
// in the order sent, and exactly those its sender was told reached it.
TEST_F(ChatTest, DirectAndQueuedTalksToOneRecipientArriveWholeAndInOrder) {
  constexpr int kPerSender = 1500;
  constexpr int kBatch = 16;
  constexpr auto kBound = std::chrono::seconds(30);
  const std::vector<std::string> senders = {"snd", "r01", "abc"};
  TestClient recipient;
  ASSERT_TRUE(recipient.Connect(server_.Port(), true, 4096));
  ASSERT_EQ(recipient.Login(kSpare, PasswordOf(kSpare)), RES_AUTH_OK);
  const auto deadline = std::chrono::steady_clock::now() + kBound;

  std::map<std::string, std::vector<std::string>> reached;  // each sender's thread its own
  for (const std::string& id : senders) reached[id];
  std::atomic<int> running{static_cast<int>(senders.size())};
  std::vector<std::thread> threads;
  for (const std::string& id : senders) {
    threads.emplace_back([&, id] {
      TestClient& client = clients_[id];
      std::vector<std::string>& mine = reached[id];
      for (int first = 0; first < kPerSender && std::chrono::steady_clock::now() < deadline;
           first += kBatch) {
        std::vector<std::string> texts;
        std::string batch;
        for (int i = first; i < first + kBatch; ++i) {
          texts.push_back(id + " " + std::to_string(i) + " ");
          texts.back().resize(50, '.');
          batch += RecordBytes(MakeRequest(REQ_CHAT, 1, {kSpare, "\x02", texts.back()}));
        }
        if (!client.SendRaw(batch)) {
          ADD_FAILURE() << id << ": send failed";
          break;
        }
        for (const std::string& text : texts) {
          std::optional<Message> echo = client.Read();
          const std::vector<std::string> fields = echo ? Fields(*echo) : std::vector<std::string>{};
          if (!echo || echo->GetCommand() != RES_ECHO || fields.empty() || fields[0] != text) {
            ADD_FAILURE() << id << ": no echo for " << text;
            --running;
            return;
          }
          if (fields.size() == 1)
            mine.push_back(text);
          else if (fields != std::vector<std::string>{text, kSpare, "\x02"})
            ADD_FAILURE() << id << ": echo of " << fields.size() << " fields";
        }
      }
      --running;
    });
  }

  // The recipient: bursts of reads with pauses, a chat of its own (to a
  // member who is not there) now and then; its echoes come in order too.
  std::map<std::string, std::vector<std::string>> got;
  // It reads in short waits, so that senders that end (their last echo may
  // come after the recipient's last talk) are noticed at once.
  int read = 0, ownSent = 0, ownEchoed = 0;
  auto lastArrival = std::chrono::steady_clock::now();
  for (;;) {
    const bool quiet = running.load() == 0;
    std::optional<Message> message = recipient.Read(std::chrono::milliseconds(300));
    if (!message) {
      if (quiet) break;
      if (std::chrono::steady_clock::now() - lastArrival < std::chrono::seconds(5)) continue;
      ADD_FAILURE() << "the recipient got nothing for 5 s";
      break;
    }
    lastArrival = std::chrono::steady_clock::now();
    const std::vector<std::string> fields = Fields(*message);
    if (message->GetCommand() == MSG_TALK && fields.size() == 3 && fields[1] == "\x01") {
      got[fields[0]].push_back(fields[2]);
    } else if (message->GetCommand() == RES_ECHO && fields.size() == 3) {
      EXPECT_EQ(fields[0], "own " + std::to_string(ownEchoed)) << "own echo out of order";
      ++ownEchoed;
    } else {
      ADD_FAILURE() << "not a whole talk or echo: " << CommandName(message->GetCommand()) << ", "
                    << fields.size() << " fields";
      break;
    }
    if (++read % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (read % 100 == 0 && !quiet) {
      ASSERT_TRUE(recipient.Send(
          MakeRequest(REQ_CHAT, 9, {"q9", "\x05", "own " + std::to_string(ownSent++)})));
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ownEchoed, ownSent);
  for (const std::string& id : senders) {
    SCOPED_TRACE("from " + id);
    EXPECT_GT(reached[id].size(), 0u);
    EXPECT_EQ(got[id], reached[id]);
  }
  std::printf("talks reached: %zu, %zu, %zu; own chats %d\n", reached["snd"].size(),
              reached["r01"].size(), reached["abc"].size(), ownSent);
}

}  // namespace
