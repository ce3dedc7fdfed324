// A server that clients on an open network cannot break: requests sent back
// to back, connections that never log in, struck-out connections, many
// connections (waiting for a place) or failed log-ins from one address,
// running out of threads, and header bytes meant for the operator's
// terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_lines.h"
#include "tests/e2e_members/members_support.h"

namespace lines = console_lines;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

// Members who log in at once from one address (an office behind one NAT).
constexpr int kCrowd = 50;
std::string CrowdId(int i) { return "w" + std::to_string(100 + i); }

// The Threads: line of /proc/<pid>/status, or -1.
int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// How many of clients the server has closed (end of stream or reset), as
// poll sees it now.
size_t ClosedCount(std::vector<TestClient>& clients) {
  std::vector<pollfd> entries;
  for (TestClient& client : clients) entries.push_back({client.Fd(), POLLIN, 0});
  poll(entries.data(), entries.size(), 0);
  size_t closed = 0;
  for (const pollfd& entry : entries) {
    if ((entry.revents & (POLLHUP | POLLERR)) != 0) {
      ++closed;
    } else if ((entry.revents & POLLIN) != 0) {
      char byte;
      if (recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++closed;
    }
  }
  return closed;
}

class StrangersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"snd", "rcv", "st1", "st2", "st3"})
      ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
    for (int i = 0; i < kCrowd; ++i) ASSERT_TRUE(db.AddMember(CrowdId(i), PasswordOf(CrowdId(i))));
  }

  // Connects from a loopback address of the test's choosing.
  static TestClient From(const ServerProcess& server, const char* address) {
    TestClient client;
    EXPECT_TRUE(client.Connect(server.Port(), true, 0, address));
    return client;
  }
};

TEST_F(StrangersTest, ChatLinesSentBackToBackAllArriveInOrder) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient sender = LoggedIn(server.Port(), "snd", PasswordOf("snd"));
  TestClient recipient = LoggedIn(server.Port(), "rcv", PasswordOf("rcv"));

  // Two hundred requests at their wire length, forty to a stream: the
  // network and the 100-byte receives cut them anywhere. (A recipient's
  // outbox holds 64 talks: each batch is read before the next.)
  constexpr int kLines = 200, kBatch = 40;
  for (int first = 0; first < kLines; first += kBatch) {
    std::string stream;
    for (int i = first; i < first + kBatch; ++i)
      stream +=
          WireBytes(MakeRequest(REQ_CHAT, i % 100, {"rcv", "\x01", "line " + std::to_string(i)}));
    ASSERT_TRUE(sender.SendRaw(stream));
    for (int i = first; i < first + kBatch; ++i) {
      SCOPED_TRACE("echo " + std::to_string(i));
      ASSERT_TRUE(ExpectMessage(sender, RES_ECHO, i % 100, {"line " + std::to_string(i)}));
    }
    for (int i = first; i < first + kBatch; ++i) {
      SCOPED_TRACE("talk " + std::to_string(i));
      ASSERT_TRUE(ExpectMessage(
          recipient, MSG_TALK, 1,
          {"snd", std::string(1, static_cast<char>(i % 100)), "line " + std::to_string(i)}));
    }
  }
  EXPECT_TRUE(ExpectNothingWaiting(sender)) << "nothing left over";
  ExpectStrikesLeft(server, sender, 2);  // none of the 200 counted as a strike
}

TEST_F(StrangersTest, ConnectionsThatNeverLogInAreClosedAtTheDeadline) {
  ServerOptions options;
  options.env = {"TAV_LOGIN_TIMEOUT=1"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient member = LoggedIn(server.Port(), "st1", PasswordOf("st1"));

  // Nine idle connections fill the table; a tenth has no seat at all.
  std::vector<TestClient> idle(10);
  for (size_t i = 0; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i].Connect(server.Port()));
    ASSERT_TRUE(server.WaitForOccurrences(lines::Line(lines::kConnected), i + 2));
  }
  const std::optional<size_t> full = server.WaitForOutput("Sess_Count : 10\n");
  ASSERT_TRUE(full);
  for (size_t i = 0; i < idle.size(); ++i)
    EXPECT_TRUE(idle[i].WaitForClose(seconds(5))) << "idle connection " << i;
  ASSERT_TRUE(server.WaitForOccurrences(lines::Line(lines::kConnectionClosed), idle.size()));

  EXPECT_TRUE(ExpectNothingWaiting(member)) << "a logged-in connection has no deadline";
  TestClient next = LoggedIn(server.Port(), "st2", PasswordOf("st2"));
  EXPECT_TRUE(ExpectNothingWaiting(next)) << "the freed seats serve members again";
}

TEST_F(StrangersTest, AStruckOutConnectionIsClosedWithoutWaitingForItsClient) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient client = LoggedIn(server.Port(), "st1", PasswordOf("st1"));
  const size_t stopped = ExpectStrikesLeft(server, client, 2);
  EXPECT_TRUE(client.WaitForClose(milliseconds(2000)));
  EXPECT_TRUE(
      server.WaitForOutput(lines::Line(lines::kConnectionClosed), stopped, milliseconds(2000)));

  // Its member is no longer online.
  TestClient other = LoggedIn(server.Port(), "st2", PasswordOf("st2"));
  ASSERT_TRUE(other.Send(MakeRequest(REQ_CHAT, 4, {"st1", "\x01", "there?"})));
  EXPECT_TRUE(ExpectMessage(other, RES_ECHO, 4, {"there?", "st1", "\x01"}));
}

// Four connections not logged in from one address hold its places: a fifth
// waits, with no seat, until one of them logs in or closes, and is then
// served in its turn. Past the bound of connections waiting it is closed.
TEST_F(StrangersTest, AFifthConnectionFromOneAddressWaitsForAPlace) {
  ServerOptions options;
  options.stranger_limits = true;  // the defaults, but for the waiting bound
  options.env = {"TAV_MAX_WAITING_PER_ADDRESS=2"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());

  std::vector<TestClient> pending;
  for (int i = 0; i < 4; ++i) {
    pending.push_back(From(server, "127.0.0.2"));
    ASSERT_TRUE(
        server.WaitForOccurrences(lines::Line(lines::kConnected), static_cast<size_t>(i) + 1));
  }
  // The fifth and sixth wait; the fifth's log-in is in its socket meanwhile.
  TestClient fifth = From(server, "127.0.0.2");
  TestClient sixth = From(server, "127.0.0.2");
  ASSERT_TRUE(fifth.Send(MakeRequest(REQ_AUTH, 0, {"st2", PasswordOf("st2")})));
  TestClient seventh = From(server, "127.0.0.2");
  EXPECT_TRUE(seventh.WaitForClose()) << "past the bound of two waiting, closed at accept";
  EXPECT_TRUE(server.WaitForErrors("127.0.0.2 has too many connections waiting to log in"));
  EXPECT_EQ(server.CountInOutput(lines::Line(lines::kConnected)), 4u) << "no seat while waiting";

  TestClient elsewhere = From(server, "127.0.0.3");
  EXPECT_EQ(elsewhere.Login("snd", PasswordOf("snd")), std::optional<uint32_t>(RES_AUTH_OK));

  // A pending connection that logs in gives its place to the fifth, which
  // is answered and, logged in, gives its own to the sixth.
  EXPECT_EQ(pending[0].Login("st1", PasswordOf("st1")), std::optional<uint32_t>(RES_AUTH_OK));
  EXPECT_TRUE(ExpectMessage(fifth, RES_AUTH_OK, 0, {}));
  ASSERT_TRUE(server.WaitForOccurrences(lines::Line(lines::kConnected), 7));
  // One that closes gives its place too: to the next in line.
  TestClient after = From(server, "127.0.0.2");
  ASSERT_TRUE(after.Send(BadSignature()));
  pending[1].Close();
  EXPECT_TRUE(ExpectMessage(after, RES_ERROR, 0, {})) << "admitted in its turn and served";
  EXPECT_EQ(sixth.Login("st3", PasswordOf("st3")), std::optional<uint32_t>(RES_AUTH_OK));
}

// Fifty members behind one address log in at once with the default limits:
// every one gets in, the later ones a moment after the first.
TEST_F(StrangersTest, FiftyMembersFromOneAddressAllGetIn) {
  ServerOptions options;
  options.stranger_limits = true;
  options.env = {"TAV_MAX_SESSIONS=100"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  std::vector<TestClient> crowd;
  for (int i = 0; i < kCrowd; ++i) crowd.push_back(From(server, "127.0.0.2"));
  for (int i = 0; i < kCrowd; ++i)
    ASSERT_TRUE(crowd[i].Send(MakeRequest(REQ_AUTH, 0, {CrowdId(i), PasswordOf(CrowdId(i))})));
  for (int i = 0; i < kCrowd; ++i) {
    SCOPED_TRACE(CrowdId(i));
    EXPECT_TRUE(ExpectMessage(crowd[i], RES_AUTH_OK, 0, {}));
  }
  EXPECT_EQ(server.Errors().find("too many"), std::string::npos) << server.Errors();
}

// Three hundred idle connections from one address: four hold its places,
// 64 wait (no thread each), the rest are closed at accept. The waiting ones
// are closed at their log-in deadline, and a member from the address then
// gets in.
TEST_F(StrangersTest, IdleConnectionsPastTheWaitingBoundAreClosedAndTheRestTimeOut) {
  constexpr int kIdle = 300, kPlaces = 4, kWaiting = 64;
  ServerOptions options;
  options.stranger_limits = true;
  options.env = {"TAV_LOGIN_TIMEOUT=6", "TAV_MAX_SESSIONS=100"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  const int threadsBefore = ThreadCount(server.Pid());
  const auto start = std::chrono::steady_clock::now();
  std::vector<TestClient> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(From(server, "127.0.0.2"));
  ASSERT_TRUE(server.WaitForErrors("127.0.0.2 has too many connections waiting to log in"));
  const size_t refused = kIdle - kPlaces - kWaiting;
  const auto closedAtAccept = start + seconds(4);  // well before the deadline
  while (ClosedCount(idle) < refused && std::chrono::steady_clock::now() < closedAtAccept)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_LT(std::chrono::steady_clock::now(), start + seconds(6)) << "too slow to tell apart";
  EXPECT_EQ(ClosedCount(idle), refused) << "all but the places and the waiting closed at once";
  EXPECT_EQ(server.CountInOutput(lines::Line(lines::kConnected)), static_cast<size_t>(kPlaces));
  // Two threads for each of the four with a place; none for those waiting.
  EXPECT_LE(ThreadCount(server.Pid()), threadsBefore + 2 * kPlaces + 2);

  for (TestClient& client : idle) EXPECT_TRUE(client.WaitForClose(seconds(20)));
  TestClient member = From(server, "127.0.0.2");
  EXPECT_EQ(member.Login("st1", PasswordOf("st1")), std::optional<uint32_t>(RES_AUTH_OK));
}

TEST_F(StrangersTest, AnAddressWithTooManyFailedLogInsIsRefusedForTheMinute) {
  ServerOptions options;
  options.env = {"TAV_LOGIN_FAILURES_PER_MINUTE=3"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());

  // Reconnecting starts the strikes over but not the failures.
  TestClient first = From(server, "127.0.0.2");
  EXPECT_EQ(first.Login("st1", "wrong"), std::optional<uint32_t>(RES_AUTH_FAIL));
  EXPECT_EQ(first.Login("nosuch", "wrong"), std::optional<uint32_t>(RES_AUTH_FAIL));
  TestClient second = From(server, "127.0.0.2");
  EXPECT_EQ(second.Login("st1", "wrong"), std::optional<uint32_t>(RES_AUTH_FAIL));
  // The right password now fails too, and counts as a strike as ever.
  EXPECT_EQ(second.Login("st1", PasswordOf("st1")), std::optional<uint32_t>(RES_AUTH_FAIL));
  const size_t before = server.OutputSize();
  EXPECT_FALSE(second.Login("st1", PasswordOf("st1"), milliseconds(1000)));
  EXPECT_TRUE(server.WaitForOutput(lines::Line(lines::kSpsDestroyed), before));

  TestClient third = From(server, "127.0.0.2");
  EXPECT_EQ(third.Login("st1", PasswordOf("st1")), std::optional<uint32_t>(RES_AUTH_FAIL));
  TestClient elsewhere = From(server, "127.0.0.3");
  EXPECT_EQ(elsewhere.Login("st1", PasswordOf("st1")), std::optional<uint32_t>(RES_AUTH_OK));
}

TEST_F(StrangersTest, HeaderBytesReachTheConsoleEscaped) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient client(server.Port());
  // An unknown command made of a terminal escape: no reply, no strike.
  Message clear = MakeRequest(0x4A325B1B, 0);  // "\x1b[2J"
  ASSERT_TRUE(client.Send(clear));
  const std::string received = lines::kReceived + std::string(Message::kSignature);
  EXPECT_TRUE(server.WaitForOutput(lines::Line(received + "\\x1b[2J")));
  // Line breaks in the header stay inside their line.
  Message broken = MakeRequest(0x0A0D4141, 0);  // "AA\r\n"
  ASSERT_TRUE(client.Send(broken));
  EXPECT_TRUE(server.WaitForOutput(lines::Line(received + "AA\\x0d\\x0a")));
  ASSERT_TRUE(server.WaitForOccurrences(lines::kRespond, 2));
  EXPECT_EQ(server.Output().find('\x1b'), std::string::npos);
  EXPECT_EQ(server.Output().find('\r'), std::string::npos);
}

// RLIMIT_NPROC counts every task of a user and does not hold for root, so
// the server runs as a user id of its own that nothing else on the machine
// uses.
TEST_F(StrangersTest, RunningOutOfThreadsEndsOnlyTheConnectionsThatHaveNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as a user of its own";
  PrivateDatabase& db = PrivateDatabase::Instance();
  // The other user must reach the database socket and read its settings.
  ASSERT_EQ(chmod(db.Dir().c_str(), 0711), 0);
  const std::string config = db.Dir() + "/threads.conf";
  {
    std::ifstream in(db.ServerConfig());
    std::ofstream out(config);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(config.c_str(), 0644), 0);
  ASSERT_EQ(chmod(db.SocketPath().c_str(), 0777), 0);
  // The build folder may be closed to other users (a clone in a private
  // temporary folder): the other user runs a copy beside the settings.
  const std::string binary = db.Dir() + "/tav-server-threads";
  std::filesystem::copy_file(ServerProcess::BinaryPath(), binary,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(chmod(binary.c_str(), 0755), 0);

  ServerOptions options;
  options.config = config;
  options.binary = binary;
  options.run_as_uid = static_cast<uid_t>(2000000000 + getpid() % 100000);
  options.max_tasks = 20;  // the server's own threads, then a few connections
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Errors();
  const int threadsAtRest = server.Threads();

  constexpr int kConnections = 16;
  std::vector<TestClient> clients(kConnections);
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[i].Connect(server.Port()));
  EXPECT_TRUE(server.WaitForErrors("cannot start a thread for a connection from 127.0.0.1"));
  // Every connection is served or closed; the server lives on.
  int served = 0;
  for (TestClient& client : clients) {
    const std::string bad = WireBytes(BadSignature());
    if (send(client.Fd(), bad.data(), bad.size(), MSG_NOSIGNAL) < 0) continue;  // already closed
    std::optional<Message> reply = client.Read(seconds(5));
    if (reply) {
      EXPECT_EQ(reply->GetCommand(), RES_ERROR);
      ++served;
    } else {
      EXPECT_TRUE(client.PeerClosed()) << "neither answered nor closed";
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_LT(served, kConnections);
  ASSERT_TRUE(server.IsListening());

  const size_t closed = server.CountInOutput(lines::Line(lines::kConnectionClosed));
  for (TestClient& client : clients) client.Close();
  ASSERT_TRUE(server.WaitForOccurrences(lines::Line(lines::kConnectionClosed), closed + served));
  // A thread is gone a little after its last line.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (server.Threads() > threadsAtRest && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  TestClient member = LoggedIn(server.Port(), "st1", PasswordOf("st1"));
  EXPECT_TRUE(ExpectNothingWaiting(member)) << "served again once the threads are back";
  EXPECT_FALSE(server.Exited());
}

}  // namespace
