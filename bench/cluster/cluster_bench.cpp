// tav-bench-cluster: what a line costs when its recipient is on another
// node of the cluster.
//
// Three figures in one run, taken in turns so that a change in the
// machine's load falls on all of them:
//   same node    sender and recipient on node A (which is in the cluster)
//   cross node   sender on node A, recipient on node B
//   NATS         a bare request and reply of 100 bytes between two NATS
//                connections of this process, through the same nats-server
// Latency is one line in flight per pair, from A's send to B's arrival (the
// echo is awaited before the next line). Closed-loop throughput: each pair
// sends its next line once the previous one arrived and was echoed.
// Goal: cross-node p50 <= (same-node p50 + NATS round trip p50) * 1.2.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/login/bench_kit.h"
#include "protocol/command_codes.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-cluster --port N --port-b N --nats URL --password-file FILE [options]\n"
    "\n"
    "  --port N            node A (tav-server in the cluster) on 127.0.0.1\n"
    "  --port-b N          node B of the same cluster on 127.0.0.1\n"
    "  --nats URL          the cluster's nats-server, for the bare round trip\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00..P11 (default c): P00-P03 send from A to\n"
    "                      P04-P07 on A and to P08-P11 on B\n"
    "  --messages N        lines per pair for a latency figure (default 3000)\n"
    "  --seconds S         bound of each figure (default 1.5)\n"
    "  --rounds N          turns of the three (default 3)\n";

constexpr int kPairs = 4;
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

void Responder(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg),
                         natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

// The bare NATS round trip: requests of 100 bytes answered by a responder
// on a second connection, kPairs or one requester threads.
class BareNats {
 public:
  explicit BareNats(const std::string& url) {
    // Replies go out at once, as the nodes send theirs.
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK ||
        natsOptions_SetURL(options, url.c_str()) != NATS_OK ||
        natsOptions_SetSendAsap(options, true) != NATS_OK ||
        natsConnection_Connect(&requester_, options) != NATS_OK ||
        natsConnection_Connect(&responder_, options) != NATS_OK)
      Die("cannot connect to NATS at " + url);
    natsOptions_Destroy(options);
    if (natsConnection_Subscribe(&sub_, responder_, "tav-bench.echo", Responder, nullptr) !=
            NATS_OK ||
        natsConnection_Flush(responder_) != NATS_OK)
      Die("cannot subscribe at NATS");
  }
  ~BareNats() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(requester_);
    natsConnection_Destroy(responder_);
  }

  Run RunThreads(int threadsWanted, int count, double seconds) {
    bench::StartBarrier barrier(threadsWanted);
    std::vector<std::vector<double>> each(static_cast<size_t>(threadsWanted));
    std::vector<std::thread> threads;
    for (int k = 0; k < threadsWanted; ++k)
      threads.emplace_back([&, k] {
        char payload[Message::kRecordSize];
        std::memset(payload, 'x', sizeof payload);
        barrier.ArriveAndWait();
        const auto bound = Clock::now() + Span(seconds);
        for (int i = 0; i < count && Clock::now() < bound; ++i) {
          natsMsg* reply = nullptr;
          const auto start = Clock::now();
          if (natsConnection_Request(&reply, requester_, "tav-bench.echo", payload, sizeof payload,
                                     5000) != NATS_OK)
            Die("a bare NATS request failed");
          each[static_cast<size_t>(k)].push_back(bench::Micros(Clock::now() - start));
          natsMsg_Destroy(reply);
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
  natsConnection* requester_ = nullptr;
  natsConnection* responder_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

void Add(Run& to, const Run& from) {
  to.latencies.insert(to.latencies.end(), from.latencies.begin(), from.latencies.end());
  to.lines += from.lines;
  to.seconds += from.seconds;
}

std::string Us(double value) { return bench::Format(value, "us", 1); }
std::string PerSecond(double value) { return bench::Format(value, "/s", 0); }

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const int portA = flags.Port();
  const int portB = flags.Int("port-b", 0);
  const std::string url = flags.Text("nats", "");
  if (portB < 1 || portB > 65535) flags.Fail("--port-b N is needed");
  if (url.empty()) flags.Fail("--nats URL is needed");
  const std::string prefix = flags.Text("prefix", "c");
  const int messages = std::max(10, flags.Int("messages", 3000));
  const double seconds = flags.Real("seconds", 1.5);
  const int rounds = std::max(1, flags.Int("rounds", 3));
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);
  std::printf("cluster relay benchmark: %d cores, up to %d lines per figure, %d rounds\n",
              bench::UsableCores(), messages, rounds);

  std::vector<bench::LoopbackClient> members(3 * kPairs);
  const auto loginBound = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 3 * kPairs; ++i) {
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
  const auto presenceBound = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    Pair& p = cross.front();
    if (!p.a->Send(p.chat)) Die("a send failed");
    Message echo;
    if (!p.a->Read(echo, Clock::now() + std::chrono::seconds(5))) Die("no echo");
    if (echo.GetFieldCount() == 1) {
      Message talk;
      if (!p.b->Read(talk, Clock::now() + std::chrono::seconds(5))) Die("no talk message");
      break;
    }
    if (Clock::now() > presenceBound) Die("node A does not see node B's members within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  BareNats bare(url);
  std::vector<Pair> sameOne(same.begin(), same.begin() + 1);
  std::vector<Pair> crossOne(cross.begin(), cross.begin() + 1);
  RunPairs(same, 200, 1);  // warm-up
  RunPairs(cross, 200, 1);
  bare.RunThreads(kPairs, 200, 1);

  const int perRound = std::max(10, messages / rounds);
  const double secondsPerRound = seconds / rounds;
  std::vector<bench::Row> rows;
  for (const int n : {1, kPairs}) {
    Run sameRun, crossRun, natsRun;
    for (int r = 0; r < rounds; ++r) {
      Add(sameRun, RunPairs(n == 1 ? sameOne : same, perRound, secondsPerRound));
      Add(crossRun, RunPairs(n == 1 ? crossOne : cross, perRound, secondsPerRound));
      Add(natsRun, bare.RunThreads(n, perRound, secondsPerRound));
    }
    const std::string name = std::to_string(n) + (n == 1 ? " pair" : " pairs");
    const double same50 = bench::Median(sameRun.latencies);
    const double cross50 = bench::Median(crossRun.latencies);
    const double nats50 = bench::Median(natsRun.latencies);
    const double goal = (same50 + nats50) * 1.2;
    rows.push_back({name + ": same node one-way p50", Us(same50), "", "", ""});
    rows.push_back({name + ": same node one-way p99", Us(bench::Quantile(sameRun.latencies, 0.99)),
                    "", "", ""});
    rows.push_back({name + ": NATS round trip p50", Us(nats50), "", "", ""});
    rows.push_back(
        {name + ": NATS round trip p99", Us(bench::Quantile(natsRun.latencies, 0.99)), "", "", ""});
    rows.push_back({name + ": cross node one-way p50", Us(cross50), Us(same50 + nats50),
                    bench::Ratio(cross50, same50 + nats50),
                    "<= 1.2x (" + Us(goal) + "): " + (cross50 <= goal ? "met" : "MISSED")});
    const double cross99 = bench::Quantile(crossRun.latencies, 0.99);
    const double floor99 =
        bench::Quantile(sameRun.latencies, 0.99) + bench::Quantile(natsRun.latencies, 0.99);
    rows.push_back({name + ": cross node one-way p99", Us(cross99), Us(floor99),
                    bench::Ratio(cross99, floor99), ""});
    const double sameRate = sameRun.lines / sameRun.seconds;
    const double crossRate = crossRun.lines / crossRun.seconds;
    const double natsRate = natsRun.lines / natsRun.seconds;
    rows.push_back({name + ": same node closed loop", PerSecond(sameRate), "", "", ""});
    rows.push_back({name + ": NATS closed loop", PerSecond(natsRate), "", "", ""});
    rows.push_back({name + ": cross node closed loop", PerSecond(crossRate), PerSecond(sameRate),
                    bench::Ratio(crossRate, sameRate), "(floor: same node)"});
    std::printf("%s: %zu, %zu and %zu samples (same, cross, NATS)\n", name.c_str(),
                sameRun.latencies.size(), crossRun.latencies.size(), natsRun.latencies.size());
  }
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("cluster relay (floor: same-node one-way + bare NATS round trip)", rows);
  return 0;
}
