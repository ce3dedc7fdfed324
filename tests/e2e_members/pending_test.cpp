// Seats are logged-in members': strangers that connect and never log in wait
// in places of their own, and when those are all taken the one that waited
// longest is closed to make room. Ten addresses holding four idle
// connections each on a server of forty seats keep no member out, and
// neither does a flood of such connections from a hundred addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_lines.h"
#include "tests/e2e_members/members_support.h"

namespace lines = console_lines;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeats = 40;
constexpr int kMembers = 20;
constexpr int kLoginTimeoutSeconds = 10;
const std::string kPassword = "pw-waiting";

std::string IdOf(int i) { return "w" + std::to_string(i); }

std::string AddressOf(int group, int host) {
  return "127.0." + std::to_string(group) + "." + std::to_string(host);
}

class PendingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    // One hash for every member.
    ASSERT_TRUE(db.AddMember(IdOf(0), kPassword));
    std::string copies;
    for (int i = 1; i < kMembers; ++i)
      copies += "insert into tavu_member (id, pass) select '" + IdOf(i) +
                "', pass from tavu_member where id = '" + IdOf(0) + "';\n";
    ASSERT_TRUE(db.Sql(copies));
  }
  static ServerOptions Options() {
    ServerOptions options;
    options.stranger_limits = true;  // four per address, and the log-in deadline
    options.env = {"TAV_MAX_SESSIONS=" + std::to_string(kSeats),
                   "TAV_LOGIN_TIMEOUT=" + std::to_string(kLoginTimeoutSeconds)};
    return options;
  }
  ServerProcess server_{Options()};
};

// Whether the server has closed the client's connection by now (its end of
// the stream, or a reset, has arrived).
bool ClosedNow(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A member's log-in, tried again whenever the server closes the connection
// before it answers; the reply, or nothing when the deadline passed first.
std::optional<uint32_t> LogInRetrying(int port, const std::string& id, const std::string& from,
                                      Clock::time_point deadline, int* attempts) {
  while (Clock::now() < deadline) {
    ++*attempts;
    TestClient member;
    if (!member.Connect(port, false, 0, from.c_str())) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<uint32_t> reply = member.Login(id, kPassword, left);
    if (reply) return reply;
  }
  return std::nullopt;
}

TEST_F(PendingTest, IdleStrangersFromTenAddressesHoldNoMemberOut) {
  ASSERT_TRUE(server_.WaitUntilListening());
  std::vector<TestClient> strangers;
  for (int a = 0; a < 10; ++a) {
    for (int c = 0; c < 4; ++c) {
      TestClient stranger;
      ASSERT_TRUE(stranger.Connect(server_.Port(), true, 0, AddressOf(0, 2 + a).c_str()));
      strangers.push_back(std::move(stranger));
      // In order: the first connected is the one that waited longest.
      ASSERT_TRUE(server_.WaitForOccurrences(lines::Line(lines::kConnected), strangers.size()));
    }
  }
  ASSERT_TRUE(server_.WaitForOutput("Sess_Count : 40\n"));

  // Every place is taken and no seat: the first member closes the stranger
  // that waited longest; each member who logs in gives a place back, which
  // the next one takes.
  std::vector<TestClient> members;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("member " + IdOf(i));
    members.push_back(LoggedIn(server_.Port(), IdOf(i), kPassword));
  }
  EXPECT_TRUE(strangers[0].WaitForClose()) << "the oldest stranger stays";
  // The members are served and see each other.
  ASSERT_TRUE(members[0].Send(MakeRequest(REQ_CHAT, 1, {IdOf(1), "\x02", "hello"})));
  EXPECT_TRUE(ExpectMessage(members[0], RES_ECHO, 1, {"hello"}));
  EXPECT_TRUE(ExpectMessage(members[1], MSG_TALK, 2, {IdOf(0), "\x01", "hello"}));
  for (size_t s = 1; s < strangers.size(); ++s)
    EXPECT_FALSE(ClosedNow(strangers[s].Fd())) << "stranger " << s << " was not the oldest";

  // The stranger closed may try again: it takes the place the last member
  // gave back, and the next newcomer closes the next oldest.
  TestClient back;
  ASSERT_TRUE(back.Connect(server_.Port(), true, 0, AddressOf(0, 2).c_str()));
  ASSERT_TRUE(back.Send(BadSignature()));
  EXPECT_TRUE(ExpectMessage(back, RES_ERROR, 0, {})) << "admitted and served";
  TestClient next;
  ASSERT_TRUE(next.Connect(server_.Port(), true, 0, AddressOf(0, 12).c_str()));
  EXPECT_TRUE(strangers[1].WaitForClose());
  ASSERT_TRUE(next.Send(BadSignature()));
  EXPECT_TRUE(ExpectMessage(next, RES_ERROR, 0, {})) << "admitted and served";
  EXPECT_FALSE(ClosedNow(strangers[2].Fd()));
}

TEST_F(PendingTest, AFloodOfStrangersFromAHundredAddressesOnlySlowsMembersDown) {
  ASSERT_TRUE(server_.WaitUntilListening());
  constexpr int kFloodThreads = 4;
  constexpr int kAddressesPerThread = 25;
  constexpr int kPerAddress = 4;
  constexpr int kMostConnects = 20000;
  constexpr int kFloodBeforeMembers = 100;  // over twice the places
  constexpr auto kFloodBound = std::chrono::seconds(60);
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::atomic<int> closedByServer{0};
  const int port = server_.Port();

  // Each thread keeps four connections open from each of its addresses and
  // opens a new one whenever the server closes one.
  const auto flood = [&](int thread) {
    std::vector<int> fds(kAddressesPerThread * kPerAddress, -1);
    const auto until = Clock::now() + kFloodBound;
    while (!stop.load() && Clock::now() < until && connects.load() < kMostConnects) {
      for (size_t k = 0; k < fds.size() && !stop.load(); ++k) {
        if (fds[k] >= 0) {
          if (!ClosedNow(fds[k])) continue;
          close(fds[k]);
          fds[k] = -1;
          closedByServer.fetch_add(1);
        }
        const int address = 1 + thread * kAddressesPerThread + static_cast<int>(k) / kPerAddress;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, AddressOf(1, address).c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          close(fd);
          continue;
        }
        fds[k] = fd;
        connects.fetch_add(1);
      }
      std::this_thread::yield();
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) threads.emplace_back(flood, t);
  // The flood has filled every place, and gone on past them, before the
  // members come.
  const auto floodStarted = Clock::now();
  while (connects.load() < kFloodBeforeMembers) {
    if (Clock::now() - floodStarted > std::chrono::seconds(30)) {
      stop.store(true);
      for (std::thread& t : threads) t.join();
      FAIL() << "the flood made only " << connects.load() << " connections";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls a counter
  }
  ASSERT_TRUE(server_.WaitForOutput("Sess_Count : 40\n"));

  std::vector<int> attempts(kMembers, 0);
  std::vector<std::optional<uint32_t>> replies(kMembers);
  std::vector<std::thread> logins;
  const auto deadline = Clock::now() + std::chrono::seconds(kLoginTimeoutSeconds);
  for (int i = 0; i < kMembers; ++i)
    logins.emplace_back([&, i] {
      replies[static_cast<size_t>(i)] = LogInRetrying(port, IdOf(i), AddressOf(2, 1 + i), deadline,
                                                      &attempts[static_cast<size_t>(i)]);
    });
  for (std::thread& t : logins) t.join();
  const int flooded = connects.load();
  stop.store(true);
  for (std::thread& t : threads) t.join();

  int tries = 0;
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_EQ(replies[static_cast<size_t>(i)], std::optional<uint32_t>(RES_AUTH_OK))
        << IdOf(i) << " did not log in within the deadline";
    tries += attempts[static_cast<size_t>(i)];
  }
  EXPECT_GE(flooded, kFloodBeforeMembers);
  std::printf(
      "%d stranger connections (%d seen closed and opened again); %d members in %d "
      "attempts\n",
      flooded, closedByServer.load(), kMembers, tries);
}

}  // namespace
