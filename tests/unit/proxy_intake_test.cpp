// The intake of connections from trusted load balancers, over real socket
// pairs: the header is taken off the socket and not one byte more, the
// client's address goes on with the socket, and a connection that sends a
// broken header or none in time is closed without holding up the others.
#include "server/proxy_intake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/address_ranges.h"

namespace {

using std::chrono::milliseconds;

// What the intakes handed on, for the test to wait for.
struct Handed {
  int socket;
  std::string client;
};
std::mutex handedLock;
std::condition_variable handedChanged;
std::vector<Handed> handed;

void Collect(SOCKET socket, in_addr client) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &client, text, sizeof text);
  std::lock_guard<std::mutex> hold(handedLock);
  handed.push_back({socket, text});
  handedChanged.notify_all();
}

in_addr Address(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a;
}

// Whether the intake closed its end: the other end reads the end of the
// stream (or a reset) within the bound.
bool ClosedWithin(int fd, milliseconds bound) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(bound.count())) != 1) return false;
  // A close with bytes left unread is a reset.
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Waits until nothing is left to read on the intake's end of a pair.
bool WaitUntilTaken(int theirs) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  for (;;) {
    int queued = 0;
    if (ioctl(theirs, FIONREAD, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

class ProxyIntakeTest : public ::testing::Test {
 protected:
  static constexpr int kDeadlineMs = 300;

  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(handedLock);
      handed.clear();
    }
    std::string error;
    ASSERT_TRUE(AddressRanges::Parse("10.0.0.0/8", &trusted_, &error)) << error;
    ASSERT_TRUE(intake_.Start(trusted_, &error)) << error;
  }

  void TearDown() override {
    intake_.Stop();
    std::lock_guard<std::mutex> hold(handedLock);
    for (const Handed& h : handed) close(h.socket);
    for (int fd : ours_) close(fd);
  }

  // A connection from the load balancer: our end to write to, the other
  // given to the intake.
  int Connect(const char* from = "10.0.0.9") {
    int pair[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    EXPECT_TRUE(intake_.Intercept(pair[1], Address(from)));
    ours_.push_back(pair[0]);
    theirs_.push_back(pair[1]);
    return pair[0];
  }

  bool WaitForHanded(size_t count, milliseconds bound = milliseconds(5000)) {
    std::unique_lock<std::mutex> hold(handedLock);
    return handedChanged.wait_for(hold, bound, [&] { return handed.size() >= count; });
  }

  std::vector<Handed> HandedSoFar() {
    std::lock_guard<std::mutex> hold(handedLock);
    return handed;
  }

  AddressRanges trusted_;
  ProxyIntake intake_{"", Collect, kDeadlineMs};
  std::vector<int> ours_;
  std::vector<int> theirs_;  // the intake's ends, owned by it
};

TEST_F(ProxyIntakeTest, OthersAreLeftToTheCaller) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  EXPECT_FALSE(intake_.Intercept(pair[1], Address("192.0.2.1")));
  close(pair[0]);
  close(pair[1]);
}

// The header's bytes come one at a time, the client's follow at once:
// the socket is handed on with those, and only those, still to read.
TEST_F(ProxyIntakeTest, TheHeaderIsTakenOffAndTheClientsBytesStay) {
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                         std::string("\xc0\x00\x02\x07\x0a\x00\x00\x01\xc7\x38\x03\xe8", 12);
  const struct {
    const char* label;
    std::string header;
    const char* client;
  } cases[] = {
      {"version 1", "PROXY TCP4 192.0.2.7 10.0.0.1 51000 1000\r\n", "192.0.2.7"},
      {"version 2", v2, "192.0.2.7"},
      {"version 1 UNKNOWN: the balancer's own address", "PROXY UNKNOWN\r\n", "10.0.0.9"},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int fd = Connect();
    for (size_t i = 0; i + 1 < c.header.size(); ++i) {
      ASSERT_EQ(1, send(fd, &c.header[i], 1, 0));
      // Each byte is a read of its own: the next goes once the intake has
      // taken this one.
      ASSERT_TRUE(WaitUntilTaken(theirs_.back())) << "byte " << i;
    }
    const std::string last = c.header.substr(c.header.size() - 1) + "client bytes";
    ASSERT_EQ(static_cast<ssize_t>(last.size()), send(fd, last.data(), last.size(), 0));
    ASSERT_TRUE(WaitForHanded(++count));
    const Handed got = HandedSoFar().back();
    EXPECT_EQ(c.client, got.client);
    char rest[64] = "";
    const ssize_t n = recv(got.socket, rest, sizeof rest, MSG_DONTWAIT);
    EXPECT_EQ("client bytes", std::string(rest, n > 0 ? static_cast<size_t>(n) : 0));
  }
}

TEST_F(ProxyIntakeTest, BrokenMissingAndLateHeadersCloseTheirConnectionAlone) {
  const int broken = Connect();
  const int silent = Connect();
  const int closing = Connect();
  const int good = Connect("10.1.2.3");
  const std::string notAHeader = "GET / HTTP/1.0\r\n";
  ASSERT_EQ(static_cast<ssize_t>(notAHeader.size()),
            send(broken, notAHeader.data(), notAHeader.size(), 0));
  ASSERT_EQ(5, send(closing, "PROXY", 5, 0));
  shutdown(closing, SHUT_WR);
  EXPECT_TRUE(ClosedWithin(broken, milliseconds(5000))) << "a broken header";
  EXPECT_TRUE(ClosedWithin(closing, milliseconds(5000))) << "closed in the middle";

  // While the silent one waits for its deadline, another is served.
  const std::string header = "PROXY TCP4 192.0.2.9 10.0.0.1 1 2\r\n";
  ASSERT_EQ(static_cast<ssize_t>(header.size()), send(good, header.data(), header.size(), 0));
  ASSERT_TRUE(WaitForHanded(1));
  EXPECT_EQ("192.0.2.9", HandedSoFar()[0].client);

  EXPECT_TRUE(ClosedWithin(silent, milliseconds(kDeadlineMs + 5000))) << "no header in time";
  EXPECT_EQ(1u, HandedSoFar().size()) << "nothing else was handed on";
}

// A hand-over that takes its time (the first one waits until the test lets
// it go), standing for a connection start on a busy server.
std::mutex slowLock;
std::condition_variable slowChanged;
bool slowEntered = false;
bool slowReleased = false;

void SlowCollect(SOCKET socket, in_addr client) {
  {
    std::unique_lock<std::mutex> hold(slowLock);
    if (!slowEntered) {
      slowEntered = true;
      slowChanged.notify_all();
      slowChanged.wait(hold, [] { return slowReleased; });
    }
  }
  Collect(socket, client);
}

// A header that came before its deadline, while the intake was still busy
// handing an earlier connection on, is read once the intake is free, not
// refused as late.
TEST_F(ProxyIntakeTest, AHeaderThatCameInTimeIsReadAfterASlowHandOver) {
  constexpr int kSlowDeadlineMs = 1000;
  ProxyIntake slow("", SlowCollect, kSlowDeadlineMs);
  std::string error;
  ASSERT_TRUE(slow.Start(trusted_, &error)) << error;
  int first[2], second[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second));
  ours_.push_back(first[0]);
  ours_.push_back(second[0]);
  const auto intercepted = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Intercept(first[1], Address("10.0.0.9")));
  ASSERT_TRUE(slow.Intercept(second[1], Address("10.0.0.9")));

  const std::string one = "PROXY TCP4 192.0.2.1 10.0.0.1 1 2\r\n";
  const std::string two = "PROXY TCP4 192.0.2.2 10.0.0.1 1 2\r\n";
  ASSERT_EQ(static_cast<ssize_t>(one.size()), send(first[0], one.data(), one.size(), 0));
  {
    std::unique_lock<std::mutex> hold(slowLock);
    ASSERT_TRUE(slowChanged.wait_for(hold, milliseconds(5000), [] { return slowEntered; }));
  }
  ASSERT_EQ(static_cast<ssize_t>(two.size()), send(second[0], two.data(), two.size(), 0));
  const auto deadline = intercepted + milliseconds(kSlowDeadlineMs);
  ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second header came too late";
  // The hand-over lasts past the second connection's deadline.
  std::this_thread::sleep_until(deadline + milliseconds(100));
  {
    std::lock_guard<std::mutex> hold(slowLock);
    slowReleased = true;
  }
  slowChanged.notify_all();

  ASSERT_TRUE(WaitForHanded(2));
  std::vector<std::string> clients;
  for (const Handed& h : HandedSoFar()) clients.push_back(h.client);
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), clients);
  slow.Stop();
}

TEST_F(ProxyIntakeTest, StopClosesWhatIsStillHeld) {
  const int held = Connect();
  ASSERT_EQ(3, send(held, "PRO", 3, 0));
  ASSERT_TRUE(WaitUntilTaken(theirs_.back()));
  intake_.Stop();
  EXPECT_TRUE(ClosedWithin(held, milliseconds(1000)));
  EXPECT_TRUE(HandedSoFar().empty());
}

}  // namespace
