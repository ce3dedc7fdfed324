// The server under load: a client that floods it without reading, running
// out of descriptors, and thousands of short connections. Every loop is
// bounded in count and in time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/command_codes.h"
#include "tests/e2e/e2e_support.h"
#include "tests/harness/message_builders.h"
#include "tests/harness/output_counter.h"
#include "tests/harness/test_client.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string WrongSignatureBlock() {
  std::string bytes = WireBytes(MakeRequest(REQ_AUTH, 0, {"abc", "pw"}));
  bytes[0] = 'X';
  return bytes;
}

// ASan keeps freed memory aside for a while; without that the server's
// resident size shows what it really holds.
// How far the server's resident size may grow while it holds a flood back.
// AddressSanitizer's allocator keeps shadow and per-thread caches of its own
// even without a quarantine, so its builds get more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kResidentGrowthKiB = 16384;
#else
constexpr long kResidentGrowthKiB = 4096;
#endif

std::string AsanWithoutQuarantine() {
  const char* own = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (own ? std::string(own) + ":" : "") +
         "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// A connection's threads go back to the server's pool when it ends, and up
// to two per seat stay parked there for the next connections: threads at
// rest are the ones without any connection, plus at most that many.
constexpr int kDefaultSeats = 10;
constexpr int kParkedBound = 2 * kDefaultSeats;

// Polls /proc until the server's descriptors are back where they were and
// its threads are back to at most threads plus the parked ones; teardown
// ends asynchronously after its last console line.
bool ReturnsTo(const ServerProcess& server, int descriptors, int threads, milliseconds bound,
               std::string* seen);

struct Footprint {
  int descriptors = -1;
  int threads = -1;
};

// The server's descriptors and threads at rest, learnt from one connection:
// with it open, less its socket and its two threads. A thread that a
// runtime starts with the first connection (a sanitizer's) is counted in.
Footprint AtRest(ServerProcess& server) {
  Footprint rest;
  size_t from = server.OutputSize();
  {
    TestClient probe(server.Port());
    // All three count lines: both of its threads run.
    if (!server.WaitForOccurrences(kSessCount, 3, from)) return rest;
    rest.descriptors = server.OpenDescriptors() - 1;
    rest.threads = server.Threads() - 2;
  }
  std::string seen;
  EXPECT_TRUE(server.WaitForOutput(Line(kConnectionClosed), from));
  EXPECT_TRUE(ReturnsTo(server, rest.descriptors, rest.threads, seconds(10), &seen)) << seen;
  return rest;
}

bool ReturnsTo(const ServerProcess& server, int descriptors, int threads, milliseconds bound,
               std::string* seen) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int now_descriptors = server.OpenDescriptors();
    int now_threads = server.Threads();
    *seen = std::to_string(now_descriptors) + " descriptors, " + std::to_string(now_threads) +
            " threads";
    if (now_descriptors == descriptors && now_threads >= threads &&
        now_threads <= threads + kParkedBound)
      return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST(LoadTest, FloodWithoutReadingKeepsTheServerBoundedAndRepliesInOrder) {
  constexpr int kRequests = 100000;
  constexpr int kAhead = 300;  // records sent and not yet received by the server
  const auto kBound = seconds(240);
  EnsureMember("abc", "secret");
  ServerOptions options;
  options.env = {AsanWithoutQuarantine()};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  TestClient client;
  ASSERT_TRUE(client.Connect(server.Port(), true, 4096));
  ASSERT_EQ(client.Login("abc", "secret"), std::optional<uint32_t>(RES_AUTH_OK));
  const long resident_before = server.ResidentKiB();
  ASSERT_GT(resident_before, 0);

  // There is no framing: a record must reach the server whole, so the
  // sender stays a few records ahead of what the server has received and
  // never lets TCP cut one. Whole 100-byte records also come one per
  // receive when they wait back to back.
  auto request = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", i);
    return RecordBytes(MakeRequest(REQ_CHAT, i & 0x7F, {text}));
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false, finished = false;
  std::atomic<int> sent{0};
  const auto deadline = Clock::now() + kBound;
  std::thread sender([&] {
    OutputCounter received(server, kReceived, server.OutputSize());
    for (int i = 0; i < kRequests && Clock::now() < deadline; ++i) {
      if (i >= kAhead && !received.WaitFor(static_cast<size_t>(i - kAhead), milliseconds(500))) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          stalled = true;  // the server has stopped taking requests
        }
        changed.notify_all();
        if (!received.WaitFor(static_cast<size_t>(i - kAhead), milliseconds(60000))) break;
      }
      const std::string bytes = request(i);
      if (send(client.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(bytes.size())) {
        break;
      }
      sent.store(i + 1);
    }
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  });

  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stalled || finished; });
  }
  const long resident_held = server.ResidentKiB();
  const int sent_when_held = sent.load();
  EXPECT_TRUE(stalled) << "all " << sent_when_held
                       << " requests were taken in while no reply was read";
  EXPECT_LT(resident_held - resident_before, kResidentGrowthKiB)
      << "resident size went from " << resident_before << " KiB to " << resident_held
      << " KiB with " << sent_when_held << " requests sent and no reply read";

  // Now read: every reply comes, in order.
  int read = 0;
  while (Clock::now() < deadline + seconds(60)) {
    bool done;
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = finished;
    }
    if (done && read == sent.load()) break;
    std::optional<Message> reply = client.Read(milliseconds(500));
    if (!reply) {
      ASSERT_FALSE(client.PeerClosed()) << "closed after " << read << " replies";
      continue;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%06d", read);
    ASSERT_EQ(CommandName(reply->GetCommand()), "RES_ECHO") << "reply " << read;
    ASSERT_EQ(Fields(*reply), (std::vector<std::string>{text})) << "reply " << read;
    ASSERT_EQ(reply->GetParam(), read & 0x7F);
    ++read;
  }
  sender.join();
  EXPECT_EQ(read, sent.load());
  if (sent.load() < kRequests) {
    std::printf("note: the time bound cut the flood short at %d requests\n", sent.load());
  }
  ::testing::Test::RecordProperty("requests", sent.load());
  EXPECT_TRUE(client.ExpectSilence(50));
}

TEST(LoadTest, RunningOutOfDescriptorsIsLivedThrough) {
  constexpr unsigned long kLimit = 32;
  ServerOptions options;
  options.max_open_files = kLimit;
  // Places enough for every client not logged in: none is closed to make
  // room, so the descriptors run out.
  options.env = {"TAV_MAX_PENDING=100"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  const Footprint rest = AtRest(server);
  const int descriptors = rest.descriptors, threads = rest.threads;
  ASSERT_GT(descriptors, 0);
  const size_t from = server.OutputSize();

  // Every free descriptor taken, and three more clients waiting in the
  // listen queue, which holds them without the server.
  const size_t clients_wanted = kLimit - static_cast<size_t>(descriptors) + 3;
  std::vector<TestClient> clients(clients_wanted);
  for (TestClient& client : clients) ASSERT_TRUE(client.Connect(server.Port()));
  ASSERT_TRUE(server.WaitForErrors("accept", 0, seconds(10)))
      << "no accept failure reported; stderr: " << server.Errors();
  EXPECT_FALSE(server.Exited());
  ASSERT_TRUE(clients[0].SendRaw(WrongSignatureBlock()));
  std::optional<std::string> reply = clients[0].ReadRawExactly(32);
  ASSERT_TRUE(reply) << "a client taken in before is still served";
  EXPECT_EQ(Hex(reply->substr(12, 4)), "BF A1 B7 AF");

  // Once they go, the waiting ones are taken in (and go), and a new client
  // is served.
  clients.clear();
  OutputCounter closed(server, Line(kConnectionClosed), from);
  ASSERT_TRUE(closed.WaitFor(clients_wanted, seconds(30)))
      << closed.Count() << " of " << clients_wanted << " connections closed";
  TestClient fresh(server.Port());
  ASSERT_TRUE(fresh.SendRaw(WrongSignatureBlock()));
  reply = fresh.ReadRawExactly(32);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Hex(reply->substr(12, 4)), "BF A1 B7 AF");
  fresh.Close();
  ASSERT_TRUE(closed.WaitFor(clients_wanted + 1));
  std::string seen;
  EXPECT_TRUE(ReturnsTo(server, descriptors, threads, seconds(10), &seen)) << seen;
  EXPECT_FALSE(server.Exited());
}

TEST(LoadTest, ChurnLeavesNoDescriptorOrThreadBehind) {
  constexpr int kCyclesPerKind = 2000;
  constexpr size_t kInFlight = 8;  // connections not yet torn down
  const auto kBound = seconds(180);
  ServerProcess server;
  ASSERT_TRUE(server.WaitUntilListening());
  const Footprint rest = AtRest(server);
  const int descriptors = rest.descriptors, threads = rest.threads;
  ASSERT_GT(descriptors, 0);
  const size_t from = server.OutputSize();

  struct Kind {
    const char* name;
    std::string block;   // empty: connect and close
    size_t reply_bytes;  // read before closing; 0: close at once
  };
  const Kind kinds[] = {
      {"connect and close", "", 0},
      {"bad request, reply read", WrongSignatureBlock(), 32},
      {"bad request, reply unread", WrongSignatureBlock(), 0},
      {"unknown command", WireBytes(MakeRequest(0x11223344, 0)), 0},
      {"log-in of no member, reply read", WireBytes(MakeRequest(REQ_AUTH, 0, {"zzz", "pw"})), 32},
      {"half a header", std::string(Message::kSignature, 10), 0},
  };
  // Plain connect-and-close cycles take turns with the kinds that send a
  // request, so that a plan cut short by the time bound still has them all.
  std::vector<const Kind*> plan;
  const size_t with_request = sizeof kinds / sizeof kinds[0] - 1;
  for (int i = 0; i < kCyclesPerKind; ++i) {
    plan.push_back(&kinds[0]);
    plan.push_back(&kinds[1 + i % with_request]);
  }

  OutputCounter accepted(server, Line(kConnected), from);
  OutputCounter closed(server, Line(kConnectionClosed), from);
  const auto deadline = Clock::now() + kBound;
  size_t done = 0;
  for (const Kind* kind : plan) {
    if (Clock::now() >= deadline) break;
    SCOPED_TRACE(kind->name);
    if (done >= kInFlight) {
      ASSERT_TRUE(closed.WaitFor(done - kInFlight)) << "after " << done << " cycles";
    }
    TestClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    // One at a time through the listen queue: a full one drops connects.
    ASSERT_TRUE(accepted.WaitFor(done + 1));
    if (!kind->block.empty()) {
      ASSERT_TRUE(client.SendRaw(kind->block));
    }
    if (kind->reply_bytes) {
      ASSERT_TRUE(client.ReadRawExactly(kind->reply_bytes));
    }
    ++done;
  }
  if (done < plan.size()) {
    std::printf("note: the time bound cut the churn short at %zu cycles\n", done);
  }
  ::testing::Test::RecordProperty("cycles", static_cast<int>(done));
  ASSERT_TRUE(closed.WaitFor(done, seconds(30)));
  std::string seen;
  EXPECT_TRUE(ReturnsTo(server, descriptors, threads, seconds(10), &seen))
      << "started with " << descriptors << " descriptors, " << threads << " threads; now " << seen;

  // And it still serves.
  TestClient last(server.Port());
  ASSERT_TRUE(last.SendRaw(WrongSignatureBlock()));
  EXPECT_TRUE(last.ReadRawExactly(32));
}

}  // namespace
}  // namespace e2e
