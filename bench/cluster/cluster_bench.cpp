// tav-bench-cluster: what a line costs when its recipient is on another
// node of the cluster. It starts its own nats-server and two tav-server
// nodes of one cluster (node A and node B) on loopback.
//
// Figures taken in turns so that a change in the machine's load falls on
// all of them:
//   same node    sender and recipient on node A (which is in the cluster)
//   cross node   sender on node A, recipient on node B
//   NATS         a bare publish of 100 bytes from one NATS connection of
//                this process to a subscriber on another, through the same
//                nats-server: publish to receive, one message in flight
// Latency is one line in flight per pair, from A's send to B's arrival (the
// echo is awaited before the next line). Closed-loop throughput: each pair
// keeps a window of lines on their way (sent, echo not yet back: 8 unless
// --window says otherwise) and sends the next as an echo comes back, which
// must say the line reached its recipient; the recipient reads on a thread
// of its own. With a window of 1 (the "one in flight" rows) a line waits
// for the one before, whose echo needs the other node's answer.
// Last, the stalled node: node B is stopped (SIGSTOP) and a member of node A
// sends one line to six members of node B; the time to its echo.
// Goals: cross-node p50 <= same-node p50 + 1.5 x NATS one-way p50; with 4
// pairs a cross-node closed loop >= 0.5x the same-node one; the line to the
// stalled node answered within 600 ms.
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/loopback_client.h"
#include "protocol/command_codes.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-cluster --config FILE --password-file FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start as both nodes (default: this build's)\n"
    "  --config FILE       their settings with the database\n"
    "  --port-base N       nats-server on N, node A on N + 1, node B on N + 2\n"
    "                      (default: free ports)\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00..P13 (default c): P00-P03 send from A to\n"
    "                      P04-P07 on A and to P08-P11 on B; P08-P13 are the six\n"
    "                      on the stalled node\n"
    "  --messages N        lines per pair for a latency figure (default 3000)\n"
    "  --seconds S         bound of each figure (default 1.5)\n"
    "  --rounds N          turns of the three, and stalls (default 3)\n"
    "  --window N          lines on their way per pair in the closed loop (default 8)\n";

constexpr int kPairs = 4;
constexpr int kStalledMembers = 6;
constexpr int kMembers = 2 * kPairs + kStalledMembers;  // P00..P13
constexpr int kTextSize = 24;

[[noreturn]] void Die(const std::string& problem) {
  std::fprintf(stderr, "tav-bench-cluster: %s\n", problem.c_str());
  std::exit(1);
}

Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Pair {
  bench::LoopbackClient* a = nullptr;
  bench::LoopbackClient* b = nullptr;
  Message chat;
};

// One line: send, B's talk, A's echo (reached). The one-way time in us.
double OneLine(Pair& p) {
  const auto sent = Clock::now();
  if (!p.a->Send(p.chat)) Die("a send failed");
  const auto deadline = sent + std::chrono::seconds(5);
  Message talk, echo;
  if (!p.b->Read(talk, deadline) || talk.GetCommand() != MSG_TALK)
    Die("the recipient got no talk message within 5 s");
  const auto arrived = Clock::now();
  if (!p.a->Read(echo, deadline) || echo.GetCommand() != RES_ECHO)
    Die("the sender got no echo within 5 s");
  if (echo.GetFieldCount() != 1) Die("an echo listed a reading recipient as unreached");
  return bench::Micros(arrived - sent);
}

struct Run {
  std::vector<double> latencies;
  long lines = 0;
  double seconds = 0;
};

// Every pair on a thread of its own, count lines or seconds, whichever ends
// first.
Run RunPairs(std::vector<Pair>& pairs, int count, double seconds) {
  bench::StartBarrier barrier(static_cast<int>(pairs.size()));
  std::vector<std::vector<double>> each(pairs.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < pairs.size(); ++k)
    threads.emplace_back([&, k] {
      barrier.ArriveAndWait();
      const auto bound = Clock::now() + Span(seconds);
      for (int i = 0; i < count && Clock::now() < bound; ++i) each[k].push_back(OneLine(pairs[k]));
    });
  for (std::thread& t : threads) t.join();
  Run run;
  run.seconds = bench::Seconds(Clock::now() - barrier.Released());
  for (const auto& v : each) {
    run.latencies.insert(run.latencies.end(), v.begin(), v.end());
    run.lines += static_cast<long>(v.size());
  }
  return run;
}

// The closed loop: every pair keeps window lines on their way for seconds;
// lines whose echo came back, in all, over the time taken.
Run RunWindow(std::vector<Pair>& pairs, int window, double seconds) {
  bench::StartBarrier barrier(static_cast<int>(pairs.size()));
  std::vector<long> echoed(pairs.size(), 0);
  std::vector<std::atomic<long>> arrived(pairs.size());
  std::atomic<int> sendersLeft{static_cast<int>(pairs.size())};
  std::vector<std::thread> threads;
  for (size_t k = 0; k < pairs.size(); ++k) {
    // The recipient reads everything that comes, until the senders are done
    // and it has been quiet a moment.
    threads.emplace_back([&, k] {
      Message talk;
      for (;;) {
        if (pairs[k].b->Read(talk, Clock::now() + std::chrono::milliseconds(200))) {
          if (talk.GetCommand() == MSG_TALK) ++arrived[k];
        } else if (sendersLeft.load() == 0) {
          return;
        }
      }
    });
    threads.emplace_back([&, k] {
      barrier.ArriveAndWait();
      const auto bound = Clock::now() + Span(seconds);
      int onTheirWay = 0;
      Message echo;
      while (Clock::now() < bound || onTheirWay > 0) {
        if (Clock::now() < bound && onTheirWay < window) {
          if (!pairs[k].a->Send(pairs[k].chat)) Die("a send failed");
          ++onTheirWay;
          continue;
        }
        if (!pairs[k].a->Read(echo, Clock::now() + std::chrono::seconds(5)) ||
            echo.GetCommand() != RES_ECHO)
          Die("the sender got no echo within 5 s");
        if (echo.GetFieldCount() != 1) Die("an echo listed a reading recipient as unreached");
        --onTheirWay;
        ++echoed[k];
      }
      --sendersLeft;
    });
  }
  for (std::thread& t : threads) t.join();
  Run run;
  run.seconds = bench::Seconds(Clock::now() - barrier.Released());
  for (size_t k = 0; k < pairs.size(); ++k) {
    if (arrived[k].load() != echoed[k]) Die("a recipient did not get every line echoed as reached");
    run.lines += echoed[k];
  }
  return run;
}

// The bare NATS one-way figure: each thread publishes 100 bytes on a
// subject of its own from one connection and takes it from a synchronous
// subscription on another, one message in flight.
class BareNats {
 public:
  explicit BareNats(const std::string& url) {
    // Messages go out at once, as the nodes send theirs.
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK ||
        natsOptions_SetURL(options, url.c_str()) != NATS_OK ||
        natsOptions_SetSendAsap(options, true) != NATS_OK ||
        natsConnection_Connect(&publisher_, options) != NATS_OK ||
        natsConnection_Connect(&subscriber_, options) != NATS_OK)
      Die("cannot connect to NATS at " + url);
    natsOptions_Destroy(options);
    for (int k = 0; k < kPairs; ++k) {
      natsSubscription* sub = nullptr;
      if (natsConnection_SubscribeSync(&sub, subscriber_, Subject(k).c_str()) != NATS_OK)
        Die("cannot subscribe at NATS");
      subs_.push_back(sub);
    }
    if (natsConnection_Flush(subscriber_) != NATS_OK) Die("cannot subscribe at NATS");
  }
  ~BareNats() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    natsConnection_Destroy(publisher_);
    natsConnection_Destroy(subscriber_);
  }

  Run RunThreads(int threadsWanted, int count, double seconds) {
    bench::StartBarrier barrier(threadsWanted);
    std::vector<std::vector<double>> each(static_cast<size_t>(threadsWanted));
    std::vector<std::thread> threads;
    for (int k = 0; k < threadsWanted; ++k)
      threads.emplace_back([&, k] {
        char payload[Message::kRecordSize];
        std::memset(payload, 'x', sizeof payload);
        const std::string subject = Subject(k);
        barrier.ArriveAndWait();
        const auto bound = Clock::now() + Span(seconds);
        for (int i = 0; i < count && Clock::now() < bound; ++i) {
          const auto start = Clock::now();
          if (natsConnection_Publish(publisher_, subject.c_str(), payload, sizeof payload) !=
              NATS_OK)
            Die("a bare NATS publish failed");
          natsMsg* got = nullptr;
          if (natsSubscription_NextMsg(&got, subs_[static_cast<size_t>(k)], 5000) != NATS_OK)
            Die("a bare NATS message did not arrive within 5 s");
          each[static_cast<size_t>(k)].push_back(bench::Micros(Clock::now() - start));
          natsMsg_Destroy(got);
        }
      });
    for (std::thread& t : threads) t.join();
    Run run;
    run.seconds = bench::Seconds(Clock::now() - barrier.Released());
    for (const auto& v : each) {
      run.latencies.insert(run.latencies.end(), v.begin(), v.end());
      run.lines += static_cast<long>(v.size());
    }
    return run;
  }

 private:
  static std::string Subject(int k) { return "tav-bench.one-way." + std::to_string(k); }

  natsConnection* publisher_ = nullptr;
  natsConnection* subscriber_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

void Add(Run& to, const Run& from) {
  to.latencies.insert(to.latencies.end(), from.latencies.begin(), from.latencies.end());
  to.lines += from.lines;
  to.seconds += from.seconds;
}

std::string Us(double value) { return bench::Format(value, "us", 1); }
std::string PerSecond(double value) { return bench::Format(value, "/s", 0); }

// One line from sender to the six members of a stopped node B: the time to
// its echo, in ms. Node B is continued before it returns.
double StalledLine(ServerProcess& nodeB, bench::LoopbackClient& sender, const Message& line) {
  if (!nodeB.Signal(SIGSTOP)) Die("cannot stop node B");
  const auto sent = Clock::now();
  if (!sender.Send(line)) Die("a send failed");
  Message echo;
  const bool answered = sender.Read(echo, sent + std::chrono::seconds(10));
  const double ms = bench::Micros(Clock::now() - sent) / 1e3;
  nodeB.Signal(SIGCONT);
  if (!answered || echo.GetCommand() != RES_ECHO)
    Die("the line to the stalled node got no echo within 10 s");
  return ms;
}

// Reads what reaches the members of node B after a stall, until each has
// been quiet for a moment.
void DrainMembers(std::vector<bench::LoopbackClient>& members, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    Message talk;
    while (
        members[static_cast<size_t>(i)].Read(talk, Clock::now() + std::chrono::milliseconds(300))) {
    }
  }
}

// Until a line from p.a reaches p.b: node A knows node B's members.
void WaitReachable(Pair& p, const char* what) {
  const auto bound = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (!p.a->Send(p.chat)) Die("a send failed");
    Message echo;
    if (!p.a->Read(echo, Clock::now() + std::chrono::seconds(5))) Die("no echo");
    if (echo.GetFieldCount() == 1) {
      Message talk;
      if (!p.b->Read(talk, Clock::now() + std::chrono::seconds(5))) Die("no talk message");
      return;
    }
    if (Clock::now() > bound) Die(std::string("node A does not see node B's members ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const int portBase = flags.Int("port-base", 0);
  if (portBase != 0 && (portBase < 1024 || portBase > 65533))
    flags.Fail("--port-base wants a port from 1024 to 65533");
  const std::string prefix = flags.Text("prefix", "c");
  const int messages = std::max(10, flags.Int("messages", 3000));
  const double seconds = flags.Real("seconds", 1.5);
  const int rounds = std::max(1, flags.Int("rounds", 3));
  const int window = std::max(1, flags.Int("window", 8));
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);

  NatsOptions natsOptions;
  natsOptions.port = portBase;
  NatsServer nats(natsOptions);
  if (!nats.Running()) Die("nats-server (" + NatsServer::BinaryPath() + ") did not start");
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (const char* node : {"node-a", "node-b"}) {
    ServerOptions options = bench::ServerOptionsFrom(flags);
    if (portBase != 0) options.port = portBase + 1 + static_cast<int>(nodes.size());
    options.env = {"TAV_CLUSTER_URL=" + nats.Url(), "TAV_CLUSTER_NAME=bench",
                   std::string("TAV_NODE_NAME=") + node};
    nodes.push_back(bench::StartServer(options, node));
  }
  ServerProcess& nodeB = *nodes[1];
  const int portA = nodes[0]->Port(), portB = nodeB.Port();
  std::printf(
      "cluster relay benchmark: %d cores, up to %d lines per figure, %d rounds; "
      "nats-server on %d\n",
      bench::UsableCores(), messages, rounds, nats.Port());

  std::vector<bench::LoopbackClient> members(kMembers);
  const auto loginBound = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < kMembers; ++i) {
    const int port = i < 2 * kPairs ? portA : portB;
    if (!bench::ConnectAndLogin(members[static_cast<size_t>(i)], port, bench::MemberId(prefix, i),
                                password, loginBound))
      Die("member " + bench::MemberId(prefix, i) + " could not log in");
  }
  std::vector<Pair> same, cross;
  const std::string text(kTextSize, 'x');
  for (int i = 0; i < kPairs; ++i) {
    for (const int offset : {kPairs, 2 * kPairs}) {
      Pair p;
      p.a = &members[static_cast<size_t>(i)];
      p.b = &members[static_cast<size_t>(i + offset)];
      p.chat = bench::BenchRequest(
          REQ_CHAT, 7, {bench::MemberId(prefix, i + offset), std::string(1, '\x01'), text});
      (offset == kPairs ? same : cross).push_back(p);
    }
  }
  // Node A must know the members of node B before the first cross line.
  WaitReachable(cross.front(), "within 10 s");

  BareNats bare(nats.Url());
  std::vector<Pair> sameOne(same.begin(), same.begin() + 1);
  std::vector<Pair> crossOne(cross.begin(), cross.begin() + 1);
  RunPairs(same, 200, 1);  // warm-up
  RunPairs(cross, 200, 1);
  bare.RunThreads(kPairs, 200, 1);

  const int perRound = std::max(10, messages / rounds);
  const double secondsPerRound = seconds / rounds;
  std::vector<bench::Row> rows;
  const auto verdict = [](bool met) { return std::string(met ? "met" : "MISSED"); };
  for (const int n : {1, kPairs}) {
    Run sameRun, crossRun, natsRun, sameLoop, crossLoop;
    for (int r = 0; r < rounds; ++r) {
      Add(sameRun, RunPairs(n == 1 ? sameOne : same, perRound, secondsPerRound));
      Add(crossRun, RunPairs(n == 1 ? crossOne : cross, perRound, secondsPerRound));
      Add(natsRun, bare.RunThreads(n, perRound, secondsPerRound));
      Add(sameLoop, RunWindow(n == 1 ? sameOne : same, window, secondsPerRound));
      Add(crossLoop, RunWindow(n == 1 ? crossOne : cross, window, secondsPerRound));
    }
    const std::string name = std::to_string(n) + (n == 1 ? " pair" : " pairs");
    const double same50 = bench::Median(sameRun.latencies);
    const double cross50 = bench::Median(crossRun.latencies);
    const double nats50 = bench::Median(natsRun.latencies);
    const double floor50 = same50 + 1.5 * nats50;
    rows.push_back({name + ": same node one-way p50", Us(same50), "", "", ""});
    rows.push_back({name + ": same node one-way p99", Us(bench::Quantile(sameRun.latencies, 0.99)),
                    "", "", ""});
    rows.push_back({name + ": NATS one-way p50", Us(nats50), "", "", ""});
    rows.push_back(
        {name + ": NATS one-way p99", Us(bench::Quantile(natsRun.latencies, 0.99)), "", "", ""});
    rows.push_back({name + ": cross node one-way p50", Us(cross50), Us(floor50),
                    bench::Ratio(cross50, floor50),
                    "<= same node + 1.5 x NATS one-way: " + verdict(cross50 <= floor50)});
    const double cross99 = bench::Quantile(crossRun.latencies, 0.99);
    const double floor99 =
        bench::Quantile(sameRun.latencies, 0.99) + 1.5 * bench::Quantile(natsRun.latencies, 0.99);
    rows.push_back({name + ": cross node one-way p99", Us(cross99), Us(floor99),
                    bench::Ratio(cross99, floor99), ""});
    const double sameOneRate = sameRun.lines / sameRun.seconds;
    const double crossOneRate = crossRun.lines / crossRun.seconds;
    const double natsRate = natsRun.lines / natsRun.seconds;
    rows.push_back({name + ": same node, one in flight", PerSecond(sameOneRate), "", "", ""});
    rows.push_back({name + ": NATS, one in flight", PerSecond(natsRate), "", "", ""});
    rows.push_back({name + ": cross node, one in flight", PerSecond(crossOneRate),
                    PerSecond(sameOneRate), bench::Ratio(crossOneRate, sameOneRate),
                    "(floor: same node)"});
    const double sameRate = sameLoop.lines / sameLoop.seconds;
    const double crossRate = crossLoop.lines / crossLoop.seconds;
    const std::string loop = ": closed loop, " + std::to_string(window) + " on their way";
    rows.push_back({name + ": same node" + loop, PerSecond(sameRate), "", "", ""});
    rows.push_back({name + ": cross node" + loop, PerSecond(crossRate), PerSecond(sameRate),
                    bench::Ratio(crossRate, sameRate),
                    n == 1 ? "(floor: same node)"
                           : ">= 0.5x same node: " + verdict(crossRate >= 0.5 * sameRate)});
    std::printf("%s: %zu, %zu and %zu samples (same, cross, NATS)\n", name.c_str(),
                sameRun.latencies.size(), crossRun.latencies.size(), natsRun.latencies.size());
  }

  // The stalled node, last: one line from P00 to P08..P13, all on node B.
  std::vector<std::string> fields;
  for (int i = 2 * kPairs; i < kMembers; ++i) {
    fields.push_back(bench::MemberId(prefix, i));
    fields.push_back(std::string(1, '\x01'));
  }
  fields.push_back(text);
  Message toStalled;
  toStalled.SetCommand(REQ_CHAT);
  toStalled.SetParam(7);
  for (const std::string& field : fields)
    if (toStalled.AppendBytes(field.data(), static_cast<int>(field.size())) < 0)
      Die("the line to six members does not fit");
  std::vector<double> stalled;
  for (int r = 0; r < rounds; ++r) {
    stalled.push_back(StalledLine(nodeB, members[0], toStalled));
    DrainMembers(members, 2 * kPairs, kStalledMembers);
    bench::CheckRunning(nodeB, "node-b");
    WaitReachable(cross.front(), "again within 10 s of a stall");
  }
  const double stalledWorst = *std::max_element(stalled.begin(), stalled.end());
  rows.push_back({"line to 6 members on a stalled node: echo, worst of " + std::to_string(rounds),
                  bench::Format(stalledWorst, "ms", 1), "600.0 ms", bench::Ratio(stalledWorst, 600),
                  "<= 600 ms: " + verdict(stalledWorst <= 600)});
  rows.push_back({"  its median", bench::Format(bench::Median(stalled), "ms", 1), "", "", ""});

  bench::PrintLoad(loadAtStart);
  bench::PrintTable("cluster relay (floor: same-node one-way + 1.5 x bare NATS one-way)", rows);
  return 0;
}
