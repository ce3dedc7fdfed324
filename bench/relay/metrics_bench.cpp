// tav-bench-metrics: what the metrics cost the relay. Two tav-servers on the
// same database, one with metrics_port set (scraped once a second while it
// relays, as Prometheus would, more often than its usual 15 s) and one
// without (the floor); on each, five senders each keep one line in flight
// to a recipient of their own (REQ_CHAT from A, MSG_TALK at B, RES_ECHO
// back to A). The figures: one-way p50 (A's send to B's arrival) and the
// server's CPU time per line, in --rounds rounds taken on the two servers in
// turn, so that a change in the machine's load falls on both; each the
// median of its rounds.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "bench/kit/cpu_time.h"
#include "bench/kit/loopback_client.h"
#include "bench/kit/metrics_scrape.h"
#include "protocol/command_codes.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-metrics --config FILE --password-file FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start (default: this build's)\n"
    "  --config FILE       its settings with the database\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00..P09: P00-P04 send to P05-P09 (default b)\n"
    "  --seconds S         length of each round on each server (default 2)\n"
    "  --rounds N          rounds on each server, in turn (default 7)\n";

constexpr int kPairs = 5;
constexpr int kTextOffset = Message::kDataOffset + 4;  // the same in MSG_TALK

[[noreturn]] void Die(const std::string& problem) {
  std::fprintf(stderr, "tav-bench-metrics: %s\n", problem.c_str());
  std::exit(1);
}

// One server and its five pairs.
struct Relay {
  std::unique_ptr<ServerProcess> server;
  std::vector<bench::LoopbackClient> members = std::vector<bench::LoopbackClient>(2 * kPairs);
  std::string stat;
};

void LogIn(Relay& relay, const std::string& prefix, const std::string& password) {
  const auto bound = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 2 * kPairs; ++i)
    if (!bench::ConnectAndLogin(relay.members[static_cast<size_t>(i)], relay.server->Port(),
                                bench::MemberId(prefix, i), password, bound))
      Die("member " + bench::MemberId(prefix, i) + " could not log in");
  relay.stat = "/proc/" + std::to_string(relay.server->Pid()) + "/stat";
}

// Pair k's lines for seconds, one in flight: the one-way times in us.
std::vector<double> OneInFlight(Relay& relay, const std::string& prefix, int k, double seconds) {
  bench::LoopbackClient& a = relay.members[static_cast<size_t>(k)];
  bench::LoopbackClient& b = relay.members[static_cast<size_t>(k + kPairs)];
  Message chat = bench::BenchRequest(REQ_CHAT, 7,
                                     {bench::MemberId(prefix, k + kPairs), std::string(1, '\x01'),
                                      std::string(Message::kDataSize - 4, 'x')});
  std::vector<double> out;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    bench::PutHex(chat.MutableBytes() + kTextOffset, static_cast<uint64_t>(bench::NowNanos()));
    if (!a.Send(chat)) Die("a send failed");
    Message talk, echo;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    if (!b.Read(talk, deadline) || talk.GetCommand() != MSG_TALK)
      Die("a line did not arrive within 5 s");
    const int64_t arrived = bench::NowNanos();
    if (!a.Read(echo, deadline) || echo.GetCommand() != RES_ECHO) Die("no echo within 5 s");
    const int64_t sent = static_cast<int64_t>(bench::GetHex(talk.GetBytes() + kTextOffset));
    out.push_back(static_cast<double>(arrived - sent) / 1e3);
  }
  return out;
}

struct Figures {
  double p50 = 0;         // us
  double cpuPerLine = 0;  // us
};

Figures RunRound(Relay& relay, const std::string& prefix, double seconds) {
  const double before = bench::CpuSeconds(relay.stat);
  std::vector<std::vector<double>> each(kPairs);
  std::vector<std::thread> threads;
  for (int k = 0; k < kPairs; ++k)
    threads.emplace_back(
        [&, k] { each[static_cast<size_t>(k)] = OneInFlight(relay, prefix, k, seconds); });
  for (std::thread& t : threads) t.join();
  const double spent = bench::CpuSeconds(relay.stat) - before;
  std::vector<double> all;
  for (const auto& v : each) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  f.p50 = bench::Median(all);
  f.cpuPerLine = all.empty() ? 0 : spent * 1e6 / static_cast<double>(all.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string prefix = flags.Text("prefix", "b");
  const double seconds = flags.Real("seconds", 2);
  const int rounds = std::max(1, flags.Int("rounds", 7));
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);
  signal(SIGPIPE, SIG_IGN);

  Relay off, on;
  ServerOptions options = bench::ServerOptionsFrom(flags);
  off.server = bench::StartServer(options, "tav-server (metrics off)");
  const int metricsPort = ServerProcess::FreePort();
  options.env.push_back("TAV_METRICS_PORT=" + std::to_string(metricsPort));
  on.server = bench::StartServer(options, "tav-server (metrics on)");
  if (bench::ScrapeMetrics(metricsPort).find("tav_") == std::string::npos)
    Die("no metrics at 127.0.0.1:" + std::to_string(metricsPort) + "/metrics");
  LogIn(off, prefix, password);
  LogIn(on, prefix, password);
  std::printf(
      "metrics benchmark: %d cores, %d pairs with one line in flight each, %d rounds of %.1f s "
      "on each server in turn; metrics at 127.0.0.1:%d, scraped once a second\n",
      bench::UsableCores(), kPairs, rounds, seconds, metricsPort);

  // The scraper, as Prometheus would be, on the server with metrics.
  std::atomic<bool> stop{false};
  std::atomic<long> scrapes{0};
  std::thread scraper([&] {
    while (!stop) {
      if (!bench::ScrapeMetrics(metricsPort).empty()) ++scrapes;
      for (int i = 0; i < 20 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  RunRound(off, prefix, std::min(seconds, 0.5));  // warm-up
  RunRound(on, prefix, std::min(seconds, 0.5));
  std::vector<double> p50On, p50Off, cpuOn, cpuOff;
  for (int r = 0; r < rounds; ++r) {
    // Which goes first alternates, so that neither always follows the other.
    Relay* order[2] = {&off, &on};
    if (r % 2 == 1) std::swap(order[0], order[1]);
    for (Relay* relay : order) {
      const Figures f = RunRound(*relay, prefix, seconds);
      (relay == &on ? p50On : p50Off).push_back(f.p50);
      (relay == &on ? cpuOn : cpuOff).push_back(f.cpuPerLine);
    }
  }
  stop = true;
  scraper.join();
  bench::CheckRunning(*off.server, "tav-server (metrics off)");
  bench::CheckRunning(*on.server, "tav-server (metrics on)");
  const std::string last = bench::ScrapeMetrics(metricsPort);
  std::printf("scraped %ld times meanwhile; the last: tav_chat_lines_relayed_total %.0f\n",
              scrapes.load(), bench::MetricSample(last, "tav_chat_lines_relayed_total"));
  std::printf("rounds, p50 on/off (us):");
  for (int r = 0; r < rounds; ++r) std::printf(" %.1f/%.1f", p50On[r], p50Off[r]);
  std::printf("\nrounds, CPU a line on/off (us):");
  for (int r = 0; r < rounds; ++r) std::printf(" %.1f/%.1f", cpuOn[r], cpuOff[r]);
  std::printf("\n");

  const auto row = [](const std::string& figure, const std::vector<double>& got,
                      const std::vector<double>& floor) {
    const double value = bench::Median(got), f = bench::Median(floor);
    return bench::Row{figure, bench::Format(value, "us"), bench::Format(f, "us"),
                      bench::Ratio(value, f),
                      std::string("<= 1.05x: ") + (value <= 1.05 * f ? "met" : "MISSED")};
  };
  std::vector<bench::Row> rows = {
      row("5 pairs: one-way p50, metrics on", p50On, p50Off),
      row("5 pairs: server CPU a line, metrics on", cpuOn, cpuOff),
  };
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("chat relay with metrics (floor: the same server without metrics_port)", rows);
  return 0;
}
