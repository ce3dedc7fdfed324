// tav-bench-churn: what opening and closing a connection costs. 32 clients
// open connections at an offered rate, each waits for a sign that the server
// took it up and closes it; the rate is stepped up until it is five times the
// best rate served. The same ladder runs against a bare accept-and-close
// server (the floor: the kit's BareAcceptor, a child process) and against a
// real tav-server the benchmark starts with the kit's launcher (--config).
//
// A connection counts as served when, within a second of its start, it was
// connected and the server showed it was serving it: the floor closes it
// (the client reads the end of the stream), tav-server answers a record with
// a wrong signature with RES_ERROR. CPU per connection is the server
// process's CPU time over a step (and the settling after it) divided by the
// connections it served.
//
// Each client connects from a loopback address of its own (127.0.1.N): the
// client closes first and so keeps each port in TIME_WAIT, and one address's
// ports would run short at these rates, which would make connect itself the
// bottleneck.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/bare_acceptor.h"
#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/cpu_time.h"
#include "protocol/command_codes.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-churn --config FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start (default: this build's)\n"
    "  --config FILE       its settings, with the database (scripts/private-db.sh)\n"
    "  --clients N         clients opening connections (default 32)\n"
    "  --seconds S         length of each step (default 3)\n"
    "  --start-rate R      the first offered rate per second (default 400)\n"
    "  --growth G          each step offers G times the last (default 2)\n"
    "  --max-rate R        no step offers more (default 100000)\n";

constexpr auto kServeWithin = std::chrono::seconds(1);

// What a step runs against: a process serving on a loopback port, whose CPU
// time is read from /proc.
struct Target {
  int port = 0;
  pid_t pid = -1;
};

enum class Sign { kEndOfStream, kErrorReply };

// One connection: connect, see the server serve it, close. True when all
// of it came within the deadline.
bool Cycle(int port, int client, Sign sign, Clock::time_point deadline) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  // The port is picked at connect, for this destination.
  const int on = 1;
  setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000100u | static_cast<uint32_t>(client % 254 + 1));
  if (bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(s);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const auto waitFor = [&](short events) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{s, events, 0};
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
      errno == EINPROGRESS) {
    int error = 0;
    socklen_t length = sizeof error;
    if (waitFor(POLLOUT) && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0) {
      if (sign == Sign::kEndOfStream) {
        char byte;
        ok = waitFor(POLLIN) && recv(s, &byte, 1, 0) == 0;
      } else {
        // A record whose signature is wrong: answered with RES_ERROR's 32
        // bytes, at no cost but the connection's.
        Message bad = bench::BenchRequest(REQ_INFO, 0);
        unsigned char bytes[Message::kRecordSize];
        std::memcpy(bytes, bad.GetBytes(), static_cast<size_t>(bad.GetWireLength()));
        bytes[0] ^= 0x55;
        unsigned char reply[32];
        size_t got = 0;
        if (send(s, bytes, static_cast<size_t>(bad.GetWireLength()), MSG_NOSIGNAL) ==
            bad.GetWireLength()) {
          while (got < sizeof reply && waitFor(POLLIN)) {
            const ssize_t n = recv(s, reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
        }
        ok = got == sizeof reply;
      }
    }
  }
  close(s);
  return ok;
}

struct Step {
  double offered = 0;           // per second
  double served = 0;            // per second
  double cpuPerConnection = 0;  // seconds
  long failed = 0;
  double p99 = 0;  // seconds, of the served
};

// clients threads, each offering rate / clients connections a second on
// its own schedule; a thread that falls behind skips the slots it missed
// (they count as offered and not served).
Step RunStep(const Target& server, Sign sign, int clients, double rate, double seconds) {
  const auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clients / rate));
  std::atomic<long> served{0}, failed{0}, slots{0};
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  bench::StartBarrier barrier(clients + 1);
  const double cpuBefore = bench::ProcessCpuSeconds(server.pid);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      barrier.ArriveAndWait();
      const Clock::time_point start = barrier.Released();
      const Clock::time_point end = start + length;
      // Spread the clients' slots across one interval.
      Clock::time_point next = start + interval * c / clients;
      while (next < end) {
        std::this_thread::sleep_until(next);
        const Clock::time_point began = Clock::now();
        if (Cycle(server.port, c, sign, began + kServeWithin)) {
          ++served;
          times[static_cast<size_t>(c)].push_back(bench::Seconds(Clock::now() - began));
        } else {
          ++failed;
        }
        ++slots;
        next += interval;
        // Missed slots are offered and not served.
        while (next + interval < Clock::now() && next < end) {
          next += interval;
          ++slots;
          ++failed;
        }
      }
    });
  }
  barrier.ArriveAndWait();
  for (std::thread& t : threads) t.join();
  // The server's teardowns of the last connections belong to this step.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu = bench::ProcessCpuSeconds(server.pid) - cpuBefore;
  Step step;
  step.offered = rate;
  step.served = static_cast<double>(served.load()) / seconds;
  step.failed = failed.load();
  step.cpuPerConnection = served.load() > 0 ? cpu / static_cast<double>(served.load()) : 0;
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  step.p99 = bench::Quantile(all, 0.99);
  // Between steps the ports' TIME_WAIT and the server settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return step;
}

void PrintStep(const char* who, const Step& s) {
  std::printf(
      "  %-10s offered %8.0f/s  served %8.0f/s  failed %7ld  p99 %7.1f ms  CPU %7.1f us/conn\n",
      who, s.offered, s.served, s.failed, s.p99 * 1000, s.cpuPerConnection * 1e6);
  std::fflush(stdout);
}

struct Ladder {
  std::vector<Step> steps;
  Step best;
  Step overload;  // at five times the best served rate
};

// Steps the offered rate up by growth until it is five times the best served
// rate (or maxRate), then runs one step at five times the best.
Ladder Climb(const char* who, const Target& server, Sign sign, int clients, double seconds,
             double startRate, double growth, double maxRate) {
  Ladder ladder;
  for (double rate = startRate; rate <= maxRate; rate *= growth) {
    const Step step = RunStep(server, sign, clients, rate, seconds);
    PrintStep(who, step);
    ladder.steps.push_back(step);
    if (step.served > ladder.best.served) ladder.best = step;
    if (rate >= 5 * ladder.best.served) break;
  }
  const double overload = std::min(5 * ladder.best.served, maxRate);
  ladder.overload = RunStep(server, sign, clients, overload, seconds);
  PrintStep(who, ladder.overload);
  return ladder;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  ServerOptions options = bench::ServerOptionsFrom(flags);
  // Seats are not what is measured (the limits against strangers are off:
  // every client comes from 127.0.0.1).
  options.env.push_back("TAV_MAX_SESSIONS=2000");
  const int clients = std::max(1, flags.Int("clients", 32));
  const double seconds = std::max(0.5, flags.Real("seconds", 3));
  const double startRate = std::max(10.0, flags.Positive("start-rate", 400, 1e7));
  const double growth = std::max(1.1, flags.Positive("growth", 2, 100));
  const double maxRate = std::max(startRate, flags.Positive("max-rate", 100000, 1e7));
  signal(SIGPIPE, SIG_IGN);

  std::printf("churn benchmark: %d clients, %.1f s a step, served = within %lld ms\n", clients,
              seconds,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(kServeWithin).count()));
  Ladder floor;
  {
    const bench::BareAcceptor bare;
    floor = Climb("floor", {bare.Port(), bare.Pid()}, Sign::kEndOfStream, clients, seconds,
                  startRate, growth, maxRate);
  }
  Ladder server;
  {
    const std::unique_ptr<ServerProcess> tav = bench::StartServer(options);
    server = Climb("tav-server", {tav->Port(), tav->Pid()}, Sign::kErrorReply, clients, seconds,
                   startRate, growth, maxRate);
    bench::CheckRunning(*tav);
  }
  const double bestRatio = server.best.served / floor.best.served;
  const double cpuRatio = server.best.cpuPerConnection / floor.best.cpuPerConnection;
  const double overloadRatio = server.overload.served / server.best.served;
  const auto holds = [](bool ok, const char* goal) {
    return std::string(goal) + (ok ? " (met)" : " (NOT met)");
  };
  std::vector<bench::Row> rows = {
      {"best served rate", bench::Format(server.best.served, "/s", 0),
       bench::Format(floor.best.served, "/s", 0),
       bench::Ratio(server.best.served, floor.best.served),
       holds(bestRatio >= 0.25, ">= 0.25x the floor")},
      {"CPU per connection at the best", bench::Format(server.best.cpuPerConnection * 1e6, "us"),
       bench::Format(floor.best.cpuPerConnection * 1e6, "us"),
       bench::Ratio(server.best.cpuPerConnection, floor.best.cpuPerConnection),
       holds(cpuRatio <= 10, "<= 10x the floor")},
      {"served at " + bench::Ratio(server.overload.offered, server.best.served) + " the best (" +
           bench::Format(server.overload.offered, "/s offered", 0) +
           (server.overload.offered < 5 * server.best.served ? ", capped by --max-rate)" : ")"),
       bench::Format(server.overload.served, "/s", 0), bench::Format(server.best.served, "/s", 0),
       bench::Ratio(server.overload.served, server.best.served),
       holds(overloadRatio >= 0.8, ">= 0.8x the best")},
      {"p99 connection in that step", bench::Format(server.overload.p99 * 1000, "ms"),
       bench::Format(floor.overload.p99 * 1000, "ms"),
       bench::Ratio(server.overload.p99, floor.overload.p99), "-"},
  };
  bench::PrintTable(
      "connection churn (floor: the bare accept-and-close server; the last row's "
      "floor is its own run at 5x its best)",
      rows);
  bench::PrintLoad(loadAtStart);
  return 0;
}
