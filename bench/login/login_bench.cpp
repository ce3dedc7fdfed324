// tav-bench-login: what a log-in costs, and whether ten at once run side by
// side. Measures one argon2id verify in this process (the server's default
// limits), one bare member lookup on a MySQL++ connection, then ten clients
// logging in over TCP at the same moment. Ten at once should take about
// ceil(10 / cores) verifies plus the ten lookups, not ten verifies in a row.
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mysql++/mysql++.h>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/loopback_client.h"
#include "db/database_connection.h"
#include "db/database_settings.h"
#include "db/password_hash.h"
#include "protocol/command_codes.h"

namespace {

using bench::Clock;

// Times the parts of a log-in first and the whole afterwards, so that the measured figure can be
// set against one computed from its parts. main starts a server, takes medians of a lone verify, a
// bare lookup and a lone log-in, then alternates ParallelVerifies with LoginsAtOnce. Both helpers
// use one pattern: threads meet at a StartBarrier, each writes its own slot of a vector sized
// beforehand, and the result is read only after the joins. Times stay in seconds until the table
// is printed.
const char kUsage[] =
    "usage: tav-bench-login --config FILE --password-file FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start (default: this build's)\n"
    "  --config FILE       its settings with the database; also for the bare runs\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00, P01, ... (default b)\n"
    "  --clients N         log-ins at once (default 10)\n"
    "  --rounds N          rounds of them (default 5)\n"
    "  --verifies N        lone verifies for the median (default 15)\n"
    "  --queries N         bare lookups for the median (default 300)\n";

// N verifies in N threads started together; seconds until the last is done.
double ParallelVerifies(const std::string& hash, const std::string& password, int n) {
  // The barrier counts the n workers only; this thread goes straight to the joins. Counting it too
  // would leave the workers waiting for an arrival that never comes.
  bench::StartBarrier barrier(n);
  std::vector<Clock::time_point> done(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is captured by value because the loop changes it while earlier threads may still be
    // reading it. Everything else can be a reference, since the joins come before these locals go
    // away.
    threads.emplace_back([&, i] {
      barrier.ArriveAndWait();
      if (!VerifyPasswordHash(hash, password.c_str())) std::fprintf(stderr, "verify failed\n");
      done[static_cast<size_t>(i)] = Clock::now();
    });
  }
  for (std::thread& t : threads) t.join();
  // The span runs from the common release to the slowest finish: with ends 40, 42 and 80 ms after
  // the release, the result is 0.080.
  return bench::Seconds(*std::max_element(done.begin(), done.end()) - barrier.Released());
}

// The outcome of one LoginsAtOnce call. seconds counts only when ok is true: it stays 0 after a
// failed connect, and covers failed waits when a log-in went unanswered.
struct Round {
  bool ok = false;
  double seconds = 0;
};

// n fresh connections, connected first, then all log-ins sent at once.
Round LoginsAtOnce(int port, const std::string& prefix, const std::string& password, int n) {
  Round round;
  std::vector<bench::LoopbackClient> clients(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (!clients[static_cast<size_t>(i)].Connect(port)) {
      std::fprintf(stderr, "connect failed\n");
      return round;
    }
  }
  // Let the server accept them all and start their threads first: that is
  // connection set-up, not log-in.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));

  bench::StartBarrier barrier(n);
  std::vector<Clock::time_point> done(static_cast<size_t>(n));
  // 0 stands for no reply, so a failed send or read leaves a value that makes the all_of test
  // below fail the round.
  std::vector<uint32_t> replies(static_cast<size_t>(n), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const auto k = static_cast<size_t>(i);
      // The request is built before the barrier, so that its allocation and copying stay out of
      // the timed span.
      const Message login =
          bench::BenchRequest(REQ_AUTH, 0, {bench::MemberId(prefix, i), password});
      barrier.ArriveAndWait();
      Message reply;
      // The ten seconds start once Send has returned, because the deadline is evaluated only after
      // the left side of && succeeded. The finish time below is noted for failures as well, which
      // is harmless because a round that is not ok is thrown away by main.
      if (clients[k].Send(login) && clients[k].Read(reply, Clock::now() + std::chrono::seconds(10)))
        replies[k] = reply.GetCommand();
      done[k] = Clock::now();
    });
  }
  for (std::thread& t : threads) t.join();
  round.ok =
      std::all_of(replies.begin(), replies.end(), [](uint32_t r) { return r == RES_AUTH_OK; });
  round.seconds = bench::Seconds(*std::max_element(done.begin(), done.end()) - barrier.Released());
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string prefix = flags.Text("prefix", "b");
  // At least one of each: with no clients, max_element would be dereferenced on an empty vector,
  // and with no samples a median would be 0.
  const int clients = std::max(1, flags.Int("clients", 10));
  const int rounds = std::max(1, flags.Int("rounds", 5));
  const int verifies = std::max(1, flags.Int("verifies", 15));
  const int queries = std::max(1, flags.Int("queries", 300));
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);
  DatabaseSettings settings;
  if (!LoadSettingsFile(flags.Text("config", ""), settings, error)) flags.Fail(error);
  ApplySettingsEnvironment(settings);
  // Held until main returns, so the server is also running, idle, during the in-process verifies
  // and the bare lookups.
  const std::unique_ptr<ServerProcess> server = bench::StartServer(bench::ServerOptionsFrom(flags));
  const int port = server->Port();
  // libsodium must be initialised before it hashes or verifies. It returns 1 when that was already
  // done, so only a negative value is a failure.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "sodium_init failed\n");
    return 1;
  }
  const int cores = bench::UsableCores();
  // The shift by 20 turns bytes into MiB: 67108864 would print as 64.
  std::printf(
      "log-in benchmark: %d cores, %d clients at once, argon2id opslimit %llu memlimit %zu MiB\n",
      cores, clients, kPasswordHashOpsLimit, kPasswordHashMemLimit >> 20);

  // One verify alone, as the server does it.
  std::string hash;
  // One hash serves the lone and the parallel verifies, so both repeat the same work with the same
  // limits.
  if (!HashPassword(password, false, hash)) {
    std::fprintf(stderr, "hashing failed\n");
    return 1;
  }
  std::vector<double> lone;
  const auto verifyBound = Clock::now() + std::chrono::seconds(5);
  // Up to five seconds of verifies, but three at least if that many were asked for. At 0.1 s each,
  // the default 15 all run; at 2 s each, the loop stops after the third. The table prints the
  // number really taken.
  for (int i = 0; i < verifies && (i < 3 || Clock::now() < verifyBound); ++i) {
    const auto start = Clock::now();
    if (!VerifyPasswordHash(hash, password.c_str())) std::fprintf(stderr, "verify failed\n");
    lone.push_back(bench::Seconds(Clock::now() - start));
  }
  const double verify = bench::Median(lone);

  // Filled further down, in turns with the log-in rounds.
  std::vector<double> parallel;

  // The member lookup alone, on a connection of its own.
  std::vector<double> lookups;
  try {
    // true turns MySQL++ exceptions on, so a failing query ends up in the catch below and not in
    // an empty result that looks like a missing member.
    mysqlpp::Connection connection(true);
    OpenDatabaseConnection(connection, settings);
    const std::string id = bench::MemberId(prefix, 0);
    const auto bound = Clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < queries && Clock::now() < bound; ++i) {
      // The timed span covers building the query, the round trip and copying the stored hash out
      // of the result.
      const auto start = Clock::now();
      mysqlpp::Query query = connection.query();
      query << "select pass from tavu_member where id = " << mysqlpp::quote << id;
      const mysqlpp::StoreQueryResult result = query.store();
      // A missing member ends the run, since timing lookups that find nothing would give a floor
      // for different work.
      if (result.empty()) {
        std::fprintf(stderr, "no member %s\n", id.c_str());
        return 1;
      }
      std::string stored(result[0][0].data(), result[0][0].length());
      lookups.push_back(bench::Seconds(Clock::now() - start));
    }
  } catch (const mysqlpp::Exception& e) {
    std::fprintf(stderr, "database: %s\n", e.what());
    return 1;
  }
  const double lookup = bench::Median(lookups);

  // One log-in at a time over TCP.
  std::vector<double> single;
  for (int r = 0; r < rounds; ++r) {
    bench::LoopbackClient client;
    if (!client.Connect(port)) {
      std::fprintf(stderr, "cannot connect to port %d\n", port);
      return 1;
    }
    // As in LoginsAtOnce, the pause keeps connection set-up out of the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    const uint32_t reply =
        client.Login(bench::MemberId(prefix, 0), password, Clock::now() + std::chrono::seconds(10));
    const double seconds = bench::Seconds(Clock::now() - start);
    if (reply != RES_AUTH_OK) {
      std::fprintf(stderr, "a lone log-in got %08X\n", reply);
      return 1;
    }
    single.push_back(seconds);
    client.Close();
    // Each round logs in the same member, so the server gets time to release the closed
    // connection's slot before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Ten at once, in turns with ten verifies at once in this process, so
  // that a change in the machine's load falls on both. A round whose slots
  // were not free yet is run again.
  std::vector<double> together;
  int attempts = 0;
  // Failed rounds are repeated, but there are at most twice as many attempts as rounds: 10 for the
  // default 5. The medians may therefore rest on fewer rounds than asked for.
  while (static_cast<int>(together.size()) < rounds && attempts < 2 * rounds) {
    ++attempts;
    // Keeps one verify run per good round. The first pass compares 0 with 0 and measures; if its
    // log-ins then fail, 1 against 0 skips the verifies on the retry.
    if (static_cast<int>(parallel.size()) <= static_cast<int>(together.size()))
      parallel.push_back(ParallelVerifies(hash, password, clients));
    const Round round = LoginsAtOnce(port, prefix, password, clients);
    if (round.ok) {
      together.push_back(round.seconds);
    } else {
      std::fprintf(stderr, "a round of log-ins was not all answered; again\n");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (together.empty()) {
    std::fprintf(stderr, "no round of log-ins was answered\n");
    return 1;
  }

  // Integer division rounded up: 10 clients on 4 cores give 13 / 4 = 3 waves, on 15 cores 24 / 15
  // = 1.
  const int waves = (clients + cores - 1) / cores;
  // Verifies share the cores, while lookups are counted one after another. With 3 waves, a 50 ms
  // verify and a 0.2 ms lookup, the floor is 150 + 2 = 152 ms, and ten in a row would be 502 ms.
  const double floorTogether = waves * verify + clients * lookup;
  const double inARow = clients * (verify + lookup);
  const double measured = bench::Median(together);
  const double ratio = measured / floorTogether;
  std::printf("rounds of %d log-ins at once (ms):", clients);
  for (double s : together) std::printf(" %.1f", s * 1e3);
  std::printf("\n");

  std::printf("floor of %d at once: %d verify (ceil(%d / %d cores)) + %d lookups in a row\n",
              clients, waves, clients, cores, clients);
  // Each ratio divides two values in seconds, so the scaling to ms or us affects only the printed
  // text. The 1.5x goal is judged on the median round; the worst round is shown without a verdict.
  std::vector<bench::Row> rows = {
      {"one verify, in-process (median of " + std::to_string(lone.size()) + ")",
       bench::Format(verify * 1e3, "ms"), "-", "-", ""},
      {"one member lookup, bare connection (median)", bench::Format(lookup * 1e6, "us"), "-", "-",
       ""},
      {"one log-in over TCP (median)", bench::Format(bench::Median(single) * 1e3, "ms"),
       bench::Format((verify + lookup) * 1e3, "ms"),
       bench::Ratio(bench::Median(single), verify + lookup), ""},
      {std::to_string(clients) + " verifies at once, in-process (median)",
       bench::Format(bench::Median(parallel) * 1e3, "ms"),
       bench::Format(waves * verify * 1e3, "ms"),
       bench::Ratio(bench::Median(parallel), waves * verify), "(what the cores allow)"},
      {std::to_string(clients) + " log-ins at once over TCP (median)",
       bench::Format(measured * 1e3, "ms"), bench::Format(floorTogether * 1e3, "ms"),
       bench::Ratio(measured, floorTogether),
       std::string("about 1x (<= 1.5x): ") + (ratio <= 1.5 ? "met" : "MISSED")},
      {std::to_string(clients) + " log-ins at once over TCP (worst)",
       bench::Format(*std::max_element(together.begin(), together.end()) * 1e3, "ms"),
       bench::Format(floorTogether * 1e3, "ms"),
       bench::Ratio(*std::max_element(together.begin(), together.end()), floorTogether), ""},
      {"  the same against " + std::to_string(clients) + " verifies at once + lookups",
       bench::Format(measured * 1e3, "ms"),
       bench::Format((bench::Median(parallel) + clients * lookup) * 1e3, "ms"),
       bench::Ratio(measured, bench::Median(parallel) + clients * lookup),
       "(the server's own share)"},
      {"  the same against " + std::to_string(clients) + " in a row",
       bench::Format(measured * 1e3, "ms"), bench::Format(inARow * 1e3, "ms"),
       bench::Ratio(measured, inARow), "well below 1x"},
  };
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("log-in", rows);
  return 0;
}
