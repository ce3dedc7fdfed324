// tav-bench-relay: how fast a chat line gets from one member to another.
//
// Every figure is taken twice in the same run: through tav-server (REQ_CHAT
// from A, MSG_TALK at B, RES_ECHO back to A), and through the floor, a bare
// relay in this process that accepts two sockets and copies 100-byte blocks
// from the first to the second with blocking calls on one thread. With
// several pairs, every pair gets a bare relay of its own. Both carry the
// same 100-byte message; the send time rides in its text.
//
//   latency     one message in flight per pair: A's send to B's arrival
//   throughput  messages per second arriving at B, at most --window sent
//               and not yet arrived (nor echoed) per pair
//   closed loop the same with one message in flight per pair
//   CPU a line  during the closed loop: the server's CPU
//               time (user and system, all its threads) per
//               line arrived, beside the floor relays' threads' per line
//   stall       one more pair whose recipient stops reading: its socket
//               buffers fill, then its outbox, while its sender goes on;
//               the other four pairs' latency then, beside the same pairs
//               before. In rounds: between them the recipient is read
//               empty, so that every round starts from the same state.
// Each figure but the stall's is taken in --rounds rounds, server and floor
// in turn, and shown as the median of the rounds' figures.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/bare_relay.h"
#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/cpu_time.h"
#include "bench/kit/loopback_client.h"
#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/talk_message.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-relay --config FILE --password-file FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start (default: this build's)\n"
    "  --config FILE       its settings with the database\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00..P09: P00-P04 send to P05-P09 (default b)\n"
    "  --messages N        messages per pair for a latency figure (default 4000)\n"
    "  --seconds S         bound of each latency figure and length of each\n"
    "                      throughput figure (default 1.5)\n"
    "  --window N          messages in flight per pair for throughput (default 16)\n"
    "  --rounds N          turns of server and floor, and stall cycles (default 3)\n"
    "  --fill-seconds S    bound on filling the stalled recipient (default 10)\n";

constexpr int kMessageSize = Message::kRecordSize;  // the whole record, every time
constexpr int kRecipientIdSize = 3;
constexpr int kTextOffset = Message::kDataOffset + kRecipientIdSize + 1;  // same in MSG_TALK
constexpr int kTextSize = Message::kDataSize - kRecipientIdSize - 1;
constexpr int kMaxPairs = 5;

Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void Die(const std::string& problem) {
  std::fprintf(stderr, "tav-bench-relay: %s\n", problem.c_str());
  std::exit(1);
}

// A 100-byte REQ_CHAT to one recipient; sequence and send time go into the
// first 32 bytes of its text, as hex digits: a text ends at its first NUL.
Message ChatTo(const std::string& recipient) {
  const std::string text(kTextSize, 'x');
  Message m = bench::BenchRequest(REQ_CHAT, 7, {recipient, std::string(1, '\x01'), text});
  if (m.GetWireLength() != kMessageSize) Die("the chat request is not 100 bytes");
  return m;
}

constexpr int kStampDigits = bench::kHexDigits;  // one 64-bit value
using bench::GetHex;
using bench::PutHex;

void Stamp(Message& m, uint64_t sequence) {
  const int64_t now = bench::NowNanos();
  PutHex(m.MutableBytes() + kTextOffset, sequence);
  PutHex(m.MutableBytes() + kTextOffset + kStampDigits, static_cast<uint64_t>(now));
}

void ReadStamp(const unsigned char* bytes, uint64_t& sequence, int64_t& sent) {
  sequence = GetHex(bytes + kTextOffset);
  sent = static_cast<int64_t>(GetHex(bytes + kTextOffset + kStampDigits));
}

// One sender and one recipient, through the server or through a bare relay.
struct Pair {
  bench::LoopbackClient* a = nullptr;
  bench::LoopbackClient* b = nullptr;
  bool server = false;  // expects MSG_TALK at B and RES_ECHO at A
  Message chat;
};

// B's next arrival, waiting until deadline.
bool Arrival(Pair& p, Clock::time_point deadline, bool wait, uint64_t& sequence, int64_t& sent) {
  unsigned char bytes[kMessageSize];
  if (p.server) {
    Message talk;
    if (!(wait ? p.b->Read(talk, deadline) : p.b->TryRead(talk))) return false;
    TalkMessage parsed;
    if (!TalkMessage::Parse(talk, &parsed) || talk.GetWireLength() != kMessageSize)
      Die("the recipient got something other than the talk message: command " +
          std::to_string(talk.GetCommand()) + ", " + std::to_string(talk.GetFieldCount()) +
          " fields, " + std::to_string(talk.GetWireLength()) + " bytes");
    std::memcpy(bytes, talk.GetBytes(), kMessageSize);
  } else if (!(wait ? p.b->ReadExactly(bytes, kMessageSize, deadline)
                    : p.b->TryReadExactly(bytes, kMessageSize))) {
    return false;
  }
  ReadStamp(bytes, sequence, sent);
  return true;
}

// A's next echo; reached is false when it lists the recipient as unreached.
bool Echo(Pair& p, Clock::time_point deadline, bool wait, bool& reached) {
  Message echo;
  if (!(wait ? p.a->Read(echo, deadline) : p.a->TryRead(echo))) return false;
  ChatEcho parsed;
  if (!ChatEcho::Parse(echo, &parsed)) Die("the sender got something other than its echo");
  reached = parsed.Unreached().empty();
  return true;
}

// One message in flight: send, wait for B (and for A's echo). Latencies in
// microseconds; at most count of them, for at most seconds.
std::vector<double> LatencyRun(Pair& p, int count, double seconds) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  const auto bound = Clock::now() + Span(seconds);
  for (int i = 0; i < count && Clock::now() < bound; ++i) {
    Stamp(p.chat, static_cast<uint64_t>(i));
    if (!p.a->Send(p.chat)) Die("a send failed");
    uint64_t sequence;
    int64_t sent;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    if (!Arrival(p, deadline, true, sequence, sent)) Die("a message did not arrive within 5 s");
    const int64_t arrived = bench::NowNanos();
    if (sequence != static_cast<uint64_t>(i)) Die("messages arrived out of order");
    if (p.server) {
      bool reached;
      if (!Echo(p, deadline, true, reached)) Die("no echo within 5 s");
      if (!reached) Die("an echo listed a reading recipient as unreached");
    }
    out.push_back(static_cast<double>(arrived - sent) / 1e3);
  }
  return out;
}

struct Throughput {
  long arrived = 0;    // at B within the run
  long unreached = 0;  // echoes that listed B
  double seconds = 0;
};

// Keeps up to window messages in flight for seconds; counts what arrives.
Throughput ThroughputRun(Pair& p, int window, double seconds) {
  Throughput t;
  long sent = 0, arrived = 0, echoes = 0;
  const auto start = Clock::now();
  const auto end = start + Span(seconds);
  const auto drain = [&](bool counting) {
    bool progress = false;
    uint64_t sequence;
    int64_t stamp;
    while (Arrival(p, Clock::now(), false, sequence, stamp)) {
      ++arrived;
      if (counting) ++t.arrived;
      progress = true;
    }
    bool reached;
    while (p.server && Echo(p, Clock::now(), false, reached)) {
      ++echoes;
      if (!reached) {
        ++t.unreached;
        ++arrived;  // it never will
      }
      progress = true;
    }
    return progress;
  };
  pollfd fds[2] = {{p.b->Fd(), POLLIN, 0}, {p.a->Fd(), POLLIN, 0}};
  while (Clock::now() < end) {
    while (sent - arrived < window && (!p.server || sent - echoes < window)) {
      Stamp(p.chat, static_cast<uint64_t>(sent));
      if (!p.a->Send(p.chat)) Die("a send failed");
      ++sent;
    }
    if (!drain(true)) poll(fds, p.server ? 2 : 1, 20);
  }
  t.seconds = bench::Seconds(Clock::now() - start);
  // Let everything in flight land before the next figure.
  const auto bound = Clock::now() + std::chrono::seconds(5);
  while ((arrived < sent || (p.server && echoes < sent)) && Clock::now() < bound)
    if (!drain(false)) poll(fds, p.server ? 2 : 1, 20);
  if (arrived < sent || (p.server && echoes < sent)) Die("messages still in flight after 5 s");
  return t;
}

// The same run on every pair at once.
std::vector<double> LatencyAll(std::vector<Pair>& pairs, int count, double seconds) {
  bench::StartBarrier barrier(static_cast<int>(pairs.size()));
  std::vector<std::vector<double>> each(pairs.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < pairs.size(); ++k)
    threads.emplace_back([&, k] {
      barrier.ArriveAndWait();
      each[k] = LatencyRun(pairs[k], count, seconds);
    });
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

Throughput ThroughputAll(std::vector<Pair>& pairs, int window, double seconds) {
  bench::StartBarrier barrier(static_cast<int>(pairs.size()));
  std::vector<Throughput> each(pairs.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < pairs.size(); ++k)
    threads.emplace_back([&, k] {
      barrier.ArriveAndWait();
      each[k] = ThroughputRun(pairs[k], window, seconds);
    });
  for (std::thread& t : threads) t.join();
  Throughput sum;
  for (const Throughput& t : each) {
    sum.arrived += t.arrived;
    sum.unreached += t.unreached;
    sum.seconds = std::max(sum.seconds, t.seconds);
  }
  return sum;
}

// n pairs through n bare relays of their own.
struct Floor {
  explicit Floor(int n) {
    for (int i = 0; i < n; ++i) {
      relays.push_back(std::make_unique<bench::BareRelay>());
      auto a = std::make_unique<bench::LoopbackClient>();
      auto b = std::make_unique<bench::LoopbackClient>();
      if (!a->Connect(relays.back()->Port()) || !b->Connect(relays.back()->Port()))
        Die("cannot connect to the bare relay");
      Pair p;
      p.a = a.get();
      p.b = b.get();
      p.chat = ChatTo("xyz");
      pairs.push_back(p);
      clients.push_back(std::move(a));
      clients.push_back(std::move(b));
    }
  }
  double CpuSeconds() const {
    double sum = 0;
    for (const auto& relay : relays) sum += relay->CpuSeconds();
    return sum;
  }
  ~Floor() {
    // A closes first, so that each relay's thread ends.
    for (size_t i = 0; i < clients.size(); i += 2) clients[i]->Close();
    relays.clear();
  }
  std::vector<std::unique_ptr<bench::BareRelay>> relays;
  std::vector<std::unique_ptr<bench::LoopbackClient>> clients;
  std::vector<Pair> pairs;
};

std::string Us(double value) { return bench::Format(value, "us", 1); }
std::string PerSecond(double value) { return bench::Format(value, "/s", 0); }
std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// The sender of the stalled pair. Until the recipient's outbox is full it
// keeps up to kFillWindow requests in flight, to fill it quickly; after
// that one, like every other sender, timing each request to its echo.
class Flood {
 public:
  static constexpr long kFillWindow = 32;
  static constexpr long kFullRun = 500;

  explicit Flood(Pair& pair) : pair_(pair), thread_([this] { Run(); }) {}
  ~Flood() { Stop(); }
  long Echoed() const { return echoed_; }
  long Unreached() const { return unreached_; }
  // Full for good: the last kFullRun echoes all listed the recipient. (One
  // such echo may be a moment when its thread was merely behind.)
  bool Full() const { return run_ >= kFullRun; }
  void OneInFlight() { window_ = 1; }
  // Stops sending once the requests in flight are echoed.
  void Stop() {
    on_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Request to echo, in us, of the requests sent one at a time.
  const std::vector<double>& EchoTimes() const { return echoTimes_; }

 private:
  void Run() {
    Message chat = pair_.chat;
    long sent = 0;
    Clock::time_point lastSent;
    while (on_ || sent > echoed_) {
      const long window = window_;
      while (on_ && sent - echoed_ < window) {
        Stamp(chat, static_cast<uint64_t>(sent));
        lastSent = Clock::now();
        if (!pair_.a->Send(chat)) Die("the flooding send failed");
        ++sent;
      }
      bool reached;
      if (!Echo(pair_, Clock::now() + std::chrono::seconds(5), true, reached))
        Die("the sender to the stalled recipient got no echo within 5 s");
      ++echoed_;  // before the unreached count, so that it is never behind it
      if (!reached) ++unreached_;
      run_ = reached ? 0 : run_ + 1;
      if (window == 1 && sent == echoed_)
        echoTimes_.push_back(bench::Micros(Clock::now() - lastSent));
    }
  }

  Pair& pair_;
  std::atomic<bool> on_{true};
  std::atomic<long> window_{kFillWindow};
  std::atomic<long> echoed_{0};
  std::atomic<long> unreached_{0};
  std::atomic<long> run_{0};
  std::vector<double> echoTimes_;  // the thread's until Stop
  std::thread thread_;
};

// Reads the recipient until nothing more comes for a while.
long Drain(Pair& p, double bound) {
  long n = 0;
  uint64_t sequence;
  int64_t sent;
  const auto end = Clock::now() + Span(bound);
  while (Clock::now() < end &&
         Arrival(p, std::min(end, Clock::now() + std::chrono::milliseconds(200)), true, sequence,
                 sent))
    ++n;
  return n;
}

void Append(std::vector<double>& to, const std::vector<double>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string prefix = flags.Text("prefix", "b");
  const int messages = std::max(10, flags.Int("messages", 4000));
  const double seconds = flags.Real("seconds", 1.5);
  const int window = std::max(1, std::min(48, flags.Int("window", 16)));
  const int rounds = std::max(1, flags.Int("rounds", 3));
  const double fillSeconds = flags.Real("fill-seconds", 10);
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);
  const std::unique_ptr<ServerProcess> server = bench::StartServer(bench::ServerOptionsFrom(flags));
  const int port = server->Port();
  const int serverPid = static_cast<int>(server->Pid());
  const std::string serverStat = "/proc/" + std::to_string(serverPid) + "/stat";
  std::printf(
      "relay benchmark: %d cores, 100-byte messages, up to %d per latency figure, "
      "window %d, %d rounds of server and floor in turn\n",
      bench::UsableCores(), messages, window, rounds);

  // Senders P00..P04, recipients P05..P09. The last recipient keeps a small
  // receive buffer: it is the one that stops reading.
  std::vector<bench::LoopbackClient> members(2 * kMaxPairs);
  const auto loginBound = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 2 * kMaxPairs; ++i) {
    const int buffer = i == 2 * kMaxPairs - 1 ? 4096 : 0;
    if (!bench::ConnectAndLogin(members[static_cast<size_t>(i)], port, bench::MemberId(prefix, i),
                                password, loginBound, buffer))
      Die("member " + bench::MemberId(prefix, i) + " could not log in");
  }
  std::vector<Pair> served;
  for (int i = 0; i < kMaxPairs; ++i) {
    Pair p;
    p.a = &members[static_cast<size_t>(i)];
    p.b = &members[static_cast<size_t>(i + kMaxPairs)];
    p.server = true;
    p.chat = ChatTo(bench::MemberId(prefix, i + kMaxPairs));
    served.push_back(p);
  }
  std::vector<Pair> one(served.begin(), served.begin() + 1);
  std::vector<Pair> four(served.begin(), served.begin() + kMaxPairs - 1);
  Pair& stalled = served[kMaxPairs - 1];

  LatencyAll(served, 200, 1);  // warm-up

  std::vector<bench::Row> rows;
  // Each figure is the median of its rounds' figures, the floor's likewise.
  // The goals: p50 at the floor's with one pair and within 1.1x with five,
  // p99 within 1.5x at both, CPU time a line within 1.5x, and a closed loop
  // of five pairs at 0.9x the floor's or more.
  const auto row = [&](const std::string& figure, const std::vector<double>& got,
                       const std::vector<double>& floor,
                       const std::function<std::string(double)>& unit, const std::string& goalText,
                       double goal, bool atMost) {
    const double value = bench::Median(got), f = bench::Median(floor);
    std::string verdict;
    if (!goalText.empty())
      verdict = goalText + ": " + Verdict(atMost ? value <= goal * f : value >= goal * f);
    rows.push_back({figure, unit(value), unit(f), bench::Ratio(value, f), verdict});
  };
  const auto rate = [](const Throughput& t) { return t.arrived / t.seconds; };

  // Server and floor take turns, so that a change in the machine's load
  // falls on both.
  const int perRound = std::max(10, messages / rounds);
  const double secondsPerRound = seconds / rounds;
  for (int n : {1, kMaxPairs}) {
    std::vector<Pair>& through = n == 1 ? one : served;
    const std::string name = std::to_string(n) + (n == 1 ? " pair" : " pairs");
    std::vector<double> p50, floorP50, p99, floorP99, open, floorOpen, closed, floorClosed, cpu,
        floorCpu;
    long samples = 0, unreached = 0;
    {
      Floor floor(n);
      for (int r = 0; r < rounds; ++r) {
        const std::vector<double> f = LatencyAll(floor.pairs, perRound, secondsPerRound);
        const std::vector<double> got = LatencyAll(through, perRound, secondsPerRound);
        floorP50.push_back(bench::Median(f));
        floorP99.push_back(bench::Quantile(f, 0.99));
        p50.push_back(bench::Median(got));
        p99.push_back(bench::Quantile(got, 0.99));
        samples += static_cast<long>(got.size());
      }
      for (int r = 0; r < rounds; ++r) {
        floorOpen.push_back(rate(ThroughputAll(floor.pairs, window, secondsPerRound)));
        const Throughput got = ThroughputAll(through, window, secondsPerRound);
        open.push_back(rate(got));
        unreached += got.unreached;
      }
      // One line in flight per pair, and what each line costs in CPU time.
      for (int r = 0; r < rounds; ++r) {
        const double floorBefore = floor.CpuSeconds();
        const Throughput f = ThroughputAll(floor.pairs, 1, secondsPerRound);
        const double floorSpent = floor.CpuSeconds() - floorBefore;
        const double serverBefore = bench::CpuSeconds(serverStat);
        const Throughput got = ThroughputAll(through, 1, secondsPerRound);
        const double serverSpent = bench::CpuSeconds(serverStat) - serverBefore;
        floorClosed.push_back(rate(f));
        closed.push_back(rate(got));
        if (f.arrived > 0) floorCpu.push_back(floorSpent * 1e6 / static_cast<double>(f.arrived));
        if (got.arrived > 0) cpu.push_back(serverSpent * 1e6 / static_cast<double>(got.arrived));
      }
    }
    row(name + ": one-way p50", p50, floorP50, Us, n == 1 ? "<= 1x" : "<= 1.1x", n == 1 ? 1.0 : 1.1,
        true);
    row(name + ": one-way p99", p99, floorP99, Us, "<= 1.5x", 1.5, true);
    row(name + ": throughput", open, floorOpen, PerSecond, "", 0, false);
    if (unreached > 0) rows.back().goal = std::to_string(unreached) + " unreached!";
    row(name + ": closed loop", closed, floorClosed, PerSecond, n == 1 ? "" : ">= 0.9x", 0.9,
        false);
    row(name + ": CPU a line", cpu, floorCpu, Us, "<= 1.5x (closed loop)", 1.5, true);
    std::printf("%s: %ld latency samples through the server in %d rounds\n", name.c_str(), samples,
                rounds);
  }

  // The stall, in rounds: four pairs alone (the fifth recipient read empty
  // first), then the fifth recipient stops reading while its sender keeps
  // sending; once its outbox is full, the four pairs again.
  std::vector<double> calm, stall, floodEcho;
  long unreachedDuring = 0, sentDuring = 0, filledAfter = 0;
  double fillTook = 0;
  bool full = true;
  for (int r = 0; r < rounds && full; ++r) {
    Drain(stalled, 10);
    Append(calm, LatencyAll(four, perRound, secondsPerRound));
    const auto fillStart = Clock::now();
    Flood flood(stalled);
    const auto fillBound = fillStart + Span(fillSeconds);
    while (!flood.Full() && Clock::now() < fillBound)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fillTook = std::max(fillTook, bench::Seconds(Clock::now() - fillStart));
    const long echoedAtFill = flood.Echoed();  // first, so that the counts below never pass it
    const long unreachedAtFill = flood.Unreached();
    filledAfter = std::max(filledAfter, echoedAtFill);
    full = flood.Full();
    flood.OneInFlight();
    if (full) Append(stall, LatencyAll(four, perRound, secondsPerRound));
    flood.Stop();
    Append(floodEcho, flood.EchoTimes());
    unreachedDuring += flood.Unreached() - unreachedAtFill;
    sentDuring += flood.Echoed() - echoedAtFill;
  }
  Drain(stalled, 10);

  const double calm99 = bench::Quantile(calm, 0.99), stall99 = bench::Quantile(stall, 0.99);
  rows.push_back({"4 pairs beside a stalled recipient: p50", Us(bench::Median(stall)),
                  Us(bench::Median(calm)), bench::Ratio(bench::Median(stall), bench::Median(calm)),
                  "(floor: the 4 pairs alone)"});
  rows.push_back({"4 pairs beside a stalled recipient: p99", Us(stall99), Us(calm99),
                  bench::Ratio(stall99, calm99), "< 2x: " + Verdict(full && stall99 < 2 * calm99)});
  rows.push_back({"  its sender, request to echo p99", Us(bench::Quantile(floodEcho, 0.99)),
                  Us(calm99), bench::Ratio(bench::Quantile(floodEcho, 0.99), calm99),
                  "(not held up: beside the others' p99)"});

  std::printf(
      "stalled recipient: %s (at most %ld messages, %.1f s to fill); meanwhile %ld of %ld "
      "sent to it were listed unreached\n",
      full ? "outbox full in every round" : "NOT FULL within the bound", filledAfter, fillTook,
      unreachedDuring, sentDuring);
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("chat relay (floor: a bare one-thread relay per pair)", rows);
  return full ? 0 : 1;
}
