// A member who reads slowly: lines for them are reported reached only while
// they take what was written within send_timeout. Once they fall behind
// their connection is closed (and what it still held dropped), every later
// line is reported unreached, and another recipient of the same lines gets
// each of them at once all along.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_members/members_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSendTimeoutSeconds = 2;
// What a line reported reached may take beyond send_timeout to arrive: the
// server's looks at its age come at most a quarter of a second apart.
constexpr int64_t kSlackMs = 1000;
constexpr int kReadBytes = 64;
constexpr auto kReadPause = std::chrono::milliseconds(250);
constexpr auto kFloodBound = std::chrono::seconds(30);

std::string PasswordOf(const std::string& id) { return "pw-" + id; }

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reads kReadBytes every kReadPause from a connected socket, and looks every
// kLookPause at what its system has received for it and not yet read
// (FIONREAD), so that it knows when each byte arrived at the reader's
// machine: the server answers for that, not for what the reading program
// leaves in its own receive buffer. The connection's end is seen in the same
// looks (TCP_INFO: the reset the server sends when it cuts the reader off);
// after it the reader drains what arrived, to tell the lines apart.
class SlowReader {
 public:
  static constexpr auto kLookPause = std::chrono::milliseconds(10);

  SlowReader(int fd, Clock::time_point start) : fd_(fd), start_(start) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowReader() {
    stop_.store(true);
    thread_.join();
  }
  bool Closed() const { return closedAtMs_.load() >= 0; }
  int64_t ClosedAtMs() const { return closedAtMs_.load(); }
  // Waits until the reader has drained the connection after its end.
  bool WaitUntilDrained(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!drained_.load()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(kLookPause);
    }
    return true;
  }

  // The text of each MSG_TALK that arrived, with when its last byte arrived.
  std::vector<std::pair<std::string, int64_t>> Talks() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::pair<std::string, int64_t>> talks;
    size_t at = 0;
    while (bytes_.size() - at >= static_cast<size_t>(Message::kHeaderSize)) {
      Message header;
      header.Assign(reinterpret_cast<const unsigned char*>(bytes_.data() + at),
                    Message::kHeaderSize);
      const size_t length = static_cast<size_t>(header.GetWireLength());
      if (length < static_cast<size_t>(Message::kHeaderSize) || bytes_.size() - at < length) break;
      Message record;
      record.Assign(reinterpret_cast<const unsigned char*>(bytes_.data() + at),
                    static_cast<int>(length));
      if (record.GetCommand() == MSG_TALK) {
        const std::vector<std::string> fields = Fields(record);
        talks.emplace_back(fields.empty() ? "" : fields.back(), ArrivalLocked(at + length - 1));
      }
      at += length;
    }
    return talks;
  }

 private:
  // When byte number offset had arrived: the first look that saw it.
  int64_t ArrivalLocked(size_t offset) const {
    for (const auto& [received, atMs] : looks_)
      if (received > offset) return atMs;
    return -1;
  }

  void Look() {
    int waiting = 0;
    ioctl(fd_, FIONREAD, &waiting);
    const int64_t now = MsSince(start_);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const size_t received = bytes_.size() + static_cast<size_t>(waiting > 0 ? waiting : 0);
      if (looks_.empty() || looks_.back().first < received) looks_.emplace_back(received, now);
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    if (closedAtMs_.load() < 0 && getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state == TCP_CLOSE)
      closedAtMs_.store(now);
  }

  // One read of at most n bytes; false at the end of the stream.
  bool ReadSome(size_t n) {
    char chunk[4096];
    const ssize_t got = recv(fd_, chunk, n < sizeof chunk ? n : sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return false;
    if (got > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      bytes_.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

  void Run() {
    const int looksPerRead = static_cast<int>(kReadPause / kLookPause);
    for (int look = 0; !stop_.load(); ++look) {
      Look();
      if (Closed()) break;
      // The reader's pace is the fault under test.
      if (look % looksPerRead == 0 && !ReadSome(kReadBytes)) break;
      std::this_thread::sleep_for(kLookPause);
    }
    Look();
    if (closedAtMs_.load() < 0) closedAtMs_.store(MsSince(start_));
    while (ReadSome(sizeof(char[4096]))) {
    }
    drained_.store(true);
  }

  const int fd_;
  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drained_{false};
  std::atomic<int64_t> closedAtMs_{-1};
  std::mutex mutex_;
  std::string bytes_;  // guarded by mutex_
  // Bytes received so far (read or waiting) and when: guarded by mutex_.
  std::vector<std::pair<size_t, int64_t>> looks_;
  std::thread thread_;
};

class SlowReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"snd", "slo", "fst"}) ASSERT_TRUE(db.AddMember(id, PasswordOf(id)));
  }
  static ServerOptions Options() {
    ServerOptions options;
    options.env = {"TAV_SEND_TIMEOUT=" + std::to_string(kSendTimeoutSeconds)};
    return options;
  }
  ServerProcess server_{Options()};
};

TEST_F(SlowReaderTest, IsCutOffAfterSendTimeoutAndEveryLineReportedReachedArrivedInTime) {
  ASSERT_TRUE(server_.WaitUntilListening());
  TestClient sender = LoggedIn(server_.Port(), "snd", PasswordOf("snd"));
  TestClient fast = LoggedIn(server_.Port(), "fst", PasswordOf("fst"));
  TestClient slow;
  ASSERT_TRUE(slow.Connect(server_.Port(), true, 1));  // the smallest receive buffer
  ASSERT_EQ(slow.Login("slo", PasswordOf("slo")), RES_AUTH_OK);
  ASSERT_EQ(slow.Pending(), 0u);

  const Clock::time_point start = Clock::now();
  SlowReader reader(slow.Fd(), start);
  std::map<std::string, int64_t> reported;  // text -> when sent, for lines reported reached
  int unreachedAfterClose = 0;
  for (int i = 0; unreachedAfterClose < 5; ++i) {
    ASSERT_LT(MsSince(start), std::chrono::milliseconds(kFloodBound).count())
        << "the slow reader was never cut off";
    char text[40];
    const int64_t sentMs = MsSince(start);
    std::snprintf(text, sizeof text, "line %d at %lld ms", i, static_cast<long long>(sentMs));
    ASSERT_TRUE(sender.Send(MakeRequest(REQ_CHAT, 1, {"slo", "\x02", "fst", "\x03", text})));
    std::optional<Message> echo = sender.Read();
    ASSERT_TRUE(echo) << "no echo for " << text;
    ASSERT_EQ(echo->GetCommand(), RES_ECHO);
    const std::vector<std::string> fields = Fields(*echo);
    if (fields.size() == 1) {
      ASSERT_EQ(fields[0], text);
      reported[text] = sentMs;
      // Cut off is unreached for good.
      ASSERT_FALSE(reader.Closed()) << "'" << text << "' reported reached after the cut-off";
    } else {
      // Unreached: its outbox was full, or it fell behind.
      ASSERT_EQ(fields, (std::vector<std::string>{text, "slo", "\x02"}));
      if (reader.Closed()) ++unreachedAfterClose;
    }
    // The other recipient gets each line at once, whatever the slow one does.
    ASSERT_TRUE(ExpectMessage(fast, MSG_TALK, 3, {"snd", "\x01", text}));
  }

  // Cut off, and not before it had been behind for send_timeout (it fell
  // behind with the first lines).
  ASSERT_TRUE(reader.Closed());
  EXPECT_GE(reader.ClosedAtMs(), kSendTimeoutSeconds * 1000) << "cut off too soon";
  EXPECT_LE(reader.ClosedAtMs(), kSendTimeoutSeconds * 1000 + 2000) << "cut off late";
  EXPECT_TRUE(
      server_.WaitForErrors("member slo from 127.0.0.1 did not take its lines within "
                            "send_timeout (2 s); closing its connection"));
  ASSERT_TRUE(reader.WaitUntilDrained(std::chrono::seconds(10)));

  // Every line that arrived was reported reached, and arrived in time; a
  // line reported reached that never arrived was still within its time when
  // the connection was closed.
  const auto talks = reader.Talks();
  std::map<std::string, int64_t> read;
  for (const auto& [text, atMs] : talks) read[text] = atMs;
  EXPECT_GT(read.size(), 0u);
  for (const auto& [text, atMs] : read) {
    const auto sent = reported.find(text);
    ASSERT_NE(sent, reported.end()) << "'" << text << "' was arrived but was reported unreached";
    EXPECT_LE(atMs - sent->second, kSendTimeoutSeconds * 1000 + kSlackMs) << text;
  }
  for (const auto& [text, sentMs] : reported) {
    if (read.count(text) != 0) continue;
    EXPECT_LE(reader.ClosedAtMs() - sentMs, kSendTimeoutSeconds * 1000 + kSlackMs)
        << "'" << text << "' was reported reached, never arrived, and the connection stayed open";
  }
  std::printf("%zu lines reported reached, %zu arrived, cut off at %lld ms\n", reported.size(),
              read.size(), static_cast<long long>(reader.ClosedAtMs()));

  // Its seat and online state are free: the member logs in again and is
  // reached at once.
  ASSERT_TRUE(server_.WaitForOutput("Connection Closed"));
  TestClient again = LoggedIn(server_.Port(), "slo", PasswordOf("slo"));
  ASSERT_TRUE(sender.Send(MakeRequest(REQ_CHAT, 1, {"slo", "\x02", "back"})));
  EXPECT_TRUE(ExpectMessage(sender, RES_ECHO, 1, {"back"}));
  EXPECT_TRUE(ExpectMessage(again, MSG_TALK, 2, {"snd", "\x01", "back"}));
}

}  // namespace
