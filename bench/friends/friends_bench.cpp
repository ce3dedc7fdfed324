// tav-bench-friends: friend lists served per second to ten logged-in
// clients, each asking again as soon as its answer is in, beside the rate of
// the same SELECT run back to back on one bare MySQL++ connection. All lists
// go through the server's one database connection, so that bare rate is the
// limit; the server should reach at least 80% of it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mysql++/mysql++.h>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/loopback_client.h"
#include "db/database_connection.h"
#include "db/database_settings.h"
#include "protocol/command_codes.h"
#include "protocol/friend_list.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-friends --config FILE --password-file FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start (default: this build's)\n"
    "  --config FILE       its settings with the database; also for the bare runs\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00, P01, ... (default b)\n"
    "  --clients N         logged-in clients asking at once (default 10)\n"
    "  --friends N         entries each list holds (default 4)\n"
    "  --seconds S         length of each timed phase (default 4)\n";

constexpr long kMaxPerPhase = 50000000;  // a count bound besides the time

struct Rate {
  long count = 0;
  double seconds = 0;
  // A phase that never ran has zero seconds and reports a rate of 0 instead of dividing by zero;
  // 40,000 statements in 4 s give 10,000 per second.
  double PerSecond() const { return seconds > 0 ? count / seconds : 0; }
};

// The server's statement once; rows read as it reads them.
void SelectList(mysqlpp::Connection& connection, const std::string& id) {
  mysqlpp::Query query = connection.query();
  // The quote manipulator escapes and quotes the id, so a prefix holding a quote character cannot
  // break the statement.
  query << "select FID, GROUP_NAME from tavu_flist where id = " << mysqlpp::quote << id
        << " order by FID, GROUP_NAME limit 5 offset 0";
  const mysqlpp::StoreQueryResult result = query.store();
  // The rows are copied out into strings so that their cost is part of the bare rate. The byte
  // total doubles as a check: a member without friends would make the statement cheaper than the
  // one the server is measured on, so an empty list ends the benchmark.
  size_t bytes = 0;
  for (const mysqlpp::Row& row : result) {
    const std::string fid(row[0].data(), row[0].length());
    const std::string group(row[1].is_null() ? "" : std::string(row[1].data(), row[1].length()));
    bytes += fid.size() + group.size();
  }
  if (bytes == 0) {
    std::fprintf(stderr, "an empty friend list in the bare loop\n");
    std::exit(1);
  }
}

// The statement back to back on one thread, ids in turn.
Rate BareSelects(mysqlpp::Connection& connection, const std::vector<std::string>& ids,
                 double seconds, long warmup) {
  Rate rate;
  size_t next = 0;
  // Runs until either bound is reached and returns how many statements were done. The clock is
  // read before each statement, so the last one may finish after end. The index next lives outside
  // the lambda, so the measured run carries on with the id after the warm-up's last.
  const auto run = [&](long count, Clock::time_point end) {
    long done = 0;
    while (done < count && Clock::now() < end) {
      SelectList(connection, ids[next++ % ids.size()]);
      ++done;
    }
    return done;
  };
  // The warm-up stops at its count or after two seconds, whichever comes first, and its result is
  // dropped.
  run(warmup, Clock::now() + std::chrono::seconds(2));
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  rate.count = run(kMaxPerPhase, end);
  // Takes the time really elapsed, not the nominal phase length, because the last statement counts
  // even when it ends past the bound.
  rate.seconds = bench::Seconds(Clock::now() - start);
  return rate;
}

// The same connection passed from thread to thread: n threads take turns,
// each running one statement and then waking the next, which sleeps until
// then. What one shared connection gives when every statement is handed to
// another waiting thread, as it is when ten clients queue for it.
Rate HandedOnSelects(mysqlpp::Connection& connection, const std::vector<std::string>& ids,
                     double seconds) {
  const size_t n = ids.size();
  std::mutex lock;
  // One condition variable per thread lets a hand-over wake exactly the next thread; a shared one
  // would have to wake them all. They sit behind pointers because a condition variable cannot be
  // moved, which a growing vector needs.
  std::vector<std::unique_ptr<std::condition_variable>> turns;
  for (size_t k = 0; k < n; ++k) turns.push_back(std::make_unique<std::condition_variable>());
  // Thread 0 finds its turn already set, so nothing has to start the ring. The variables turn,
  // done and over are touched under the lock once the threads run.
  size_t turn = 0;
  long done = 0;
  bool over = false;
  std::exception_ptr failure;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (size_t k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      std::unique_lock<std::mutex> hold(lock);
      for (;;) {
        turns[k]->wait(hold, [&] { return over || turn == k; });
        if (over) return;
        // The statement runs without the mutex, yet no two overlap on the connection: turn stays
        // at k until this thread passes it on, and the others wait for their own number.
        hold.unlock();
        bool stop = Clock::now() >= end;
        if (!stop) {
          try {
            SelectList(connection, ids[k]);
          } catch (...) {
            // An exception leaving a thread's function would terminate the process, so it is
            // carried out and thrown again after the joins, where main's handler can catch it.
            failure = std::current_exception();
            stop = true;
          }
        }
        hold.lock();
        // A turn that found the time over or failed is not counted, since the increment is skipped
        // when stop is set. Every thread must then be woken, or those asleep would never see over
        // and the joins would hang.
        if (stop || ++done >= kMaxPerPhase) {
          over = true;
          for (auto& t : turns) t->notify_one();
          return;
        }
        // With three threads the turns go 0, 1, 2, 0. With a single thread the next turn is its
        // own, and its wait returns without sleeping.
        turn = (k + 1) % n;
        turns[turn]->notify_one();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  Rate rate;
  rate.count = done;
  rate.seconds = bench::Seconds(Clock::now() - start);
  return rate;
}

// Each client in its own thread: REQ_INFO, wait for RES_FRIENDS, again.
// Counts the answers that arrived within the phase.
Rate ServerLists(std::vector<bench::LoopbackClient>& clients, size_t active, int friends,
                 double seconds, std::vector<double>* latencies) {
  // The barrier opens when exactly this many threads have arrived, so the count must match the
  // threads started below.
  bench::StartBarrier barrier(static_cast<int>(active));
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  // Each thread appends to its own vector, so the latencies need no lock; they are merged after
  // the joins.
  std::vector<std::vector<double>> perClient(active);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < active; ++k) {
    threads.emplace_back([&, k] {
      barrier.ArriveAndWait();
      // The end is reckoned from the barrier's release, which is one instant for all threads, so
      // every client has the same phase however late its thread started.
      const auto phaseEnd = barrier.Released() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
      long count = 0;
      int param = 0;
      Message reply;
      while (count < kMaxPerPhase) {
        const auto sent = Clock::now();
        if (sent >= phaseEnd) break;
        // The param cycles through 0 to 127: after 127, 128 & 0x7f is 0. The reply must carry the
        // same value, which ties it to this request and not to an earlier one.
        param = (param + 1) & 0x7f;
        // A reply with more or fewer entries than --friends also counts as a failure, so the
        // seeded lists must match that option. The other clients finish their phase before the
        // failure is reported.
        if (!clients[k].Send(bench::BenchRequest(REQ_INFO, param)) ||
            !clients[k].Read(reply, Clock::now() + std::chrono::seconds(5)) ||
            reply.GetCommand() != RES_FRIENDS || reply.GetParam() != param ||
            reply.GetFieldCount() != FriendList::kEntryFields * friends) {
          failed = true;
          break;
        }
        const auto arrived = Clock::now();
        // An answer that comes after the end is neither counted nor timed, but it has been read,
        // so the connection holds no stale reply when the next phase starts.
        if (arrived > phaseEnd) break;
        perClient[k].push_back(bench::Micros(arrived - sent));
        ++count;
      }
      total += count;
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "a friend-list request was not answered as expected\n");
    std::exit(1);
  }
  const Clock::time_point end = barrier.Released() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
  Rate rate;
  rate.count = total;
  // The nominal length is right here because late answers were left out; the joins above may
  // return somewhat later.
  rate.seconds = bench::Seconds(end - barrier.Released());
  if (latencies != nullptr)
    for (const auto& v : perClient) latencies->insert(latencies->end(), v.begin(), v.end());
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before the server starts, so that the benchmark's own work does not show in the figure.
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string prefix = flags.Text("prefix", "b");
  // At least one client is needed: the bare loop picks ids modulo their number, and zero would
  // divide by zero.
  const int clients = std::max(1, flags.Int("clients", 10));
  const int friends = std::max(1, flags.Int("friends", 4));
  const double seconds = flags.Real("seconds", 4);
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);
  DatabaseSettings settings;
  if (!LoadSettingsFile(flags.Text("config", ""), settings, error)) flags.Fail(error);
  ApplySettingsEnvironment(settings);
  const std::unique_ptr<ServerProcess> server = bench::StartServer(bench::ServerOptionsFrom(flags));
  const int port = server->Port();

  std::vector<std::string> ids;
  for (int i = 0; i < clients; ++i) ids.push_back(bench::MemberId(prefix, i));
  std::printf("friend-list benchmark: %d cores, %d clients with %d friends each, %.1f s a phase\n",
              bench::UsableCores(), clients, friends, seconds);

  std::vector<bench::LoopbackClient> wire(static_cast<size_t>(clients));
  // One deadline covers all the logins together, not 20 seconds for each.
  const auto loginBound = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < clients; ++i) {
    if (!bench::ConnectAndLogin(wire[static_cast<size_t>(i)], port, ids[static_cast<size_t>(i)],
                                password, loginBound)) {
      std::fprintf(stderr, "client %s could not log in\n", ids[static_cast<size_t>(i)].c_str());
      return 1;
    }
  }

  // The argument turns on MySQL++ exceptions, which the handlers here and around the phases rely
  // on.
  mysqlpp::Connection connection(true);
  try {
    OpenDatabaseConnection(connection, settings);
  } catch (const mysqlpp::Exception& e) {
    std::fprintf(stderr, "database: %s\n", e.what());
    return 1;
  }

  // Bare, then the server, then bare again: the limit is the better of the
  // two bare runs.
  Rate bareBefore, bareAfter, handedOn, one, all;
  std::vector<double> latencies, oneLatencies;
  try {
    bareBefore = BareSelects(connection, ids, seconds, 200);
    ServerLists(wire, static_cast<size_t>(clients), friends, 0.3, nullptr);  // warm-up
    // The first client asks alone while the others stay logged in and idle, giving the latency
    // without any queueing.
    one = ServerLists(wire, 1, friends, seconds / 2, &oneLatencies);
    all = ServerLists(wire, static_cast<size_t>(clients), friends, seconds, &latencies);
    bareAfter = BareSelects(connection, ids, seconds, 200);
    // Uses as many threads as there are clients, so its rate shows how much of the gap to the bare
    // loop comes from waking another thread for each statement.
    handedOn = HandedOnSelects(connection, ids, seconds / 2);
  } catch (const mysqlpp::Exception& e) {
    std::fprintf(stderr, "database: %s\n", e.what());
    return 1;
  }
  const double limit = std::max(bareBefore.PerSecond(), bareAfter.PerSecond());
  // With bare runs of 9,000 and 10,000 per second the limit is 10,000, and 8,200 lists per second
  // give 0.82, which meets the goal.
  const double ratio = all.PerSecond() / limit;

  std::printf("bare SELECT loop: %.0f/s before, %.0f/s after; %ld lists served in %.1f s\n",
              bareBefore.PerSecond(), bareAfter.PerSecond(), all.count, all.seconds);
  // In the rate rows a higher ratio is better, in the latency row a lower one. The latency floor
  // is the limit turned round: 10,000 statements per second make 100 us each.
  std::vector<bench::Row> rows = {
      {"bare SELECT on one connection (limit)", bench::Format(limit, "/s", 0), "-", "-", ""},
      {"  the same handed on between " + std::to_string(clients) + " threads",
       bench::Format(handedOn.PerSecond(), "/s", 0), bench::Format(limit, "/s", 0),
       bench::Ratio(handedOn.PerSecond(), limit), "(each statement wakes the next thread)"},
      {"friend lists, 1 client", bench::Format(one.PerSecond(), "/s", 0),
       bench::Format(limit, "/s", 0), bench::Ratio(one.PerSecond(), limit),
       "(one request in flight)"},
      {"friend lists, " + std::to_string(clients) + " clients",
       bench::Format(all.PerSecond(), "/s", 0), bench::Format(limit, "/s", 0),
       bench::Ratio(all.PerSecond(), limit),
       std::string(">= 0.80x: ") + (ratio >= 0.8 ? "met" : "MISSED")},
      {"  request to reply, 1 client (p50)", bench::Format(bench::Median(oneLatencies), "us", 0),
       bench::Format(1e6 / limit, "us", 0), bench::Ratio(bench::Median(oneLatencies), 1e6 / limit),
       "(floor: one bare SELECT)"},
      {"  request to reply, " + std::to_string(clients) + " clients (p50)",
       bench::Format(bench::Median(latencies), "us", 0), "-", "-", ""},
      {"  request to reply, " + std::to_string(clients) + " clients (p99)",
       bench::Format(bench::Quantile(latencies, 0.99), "us", 0), "-", "-", ""},
  };
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("friend list", rows);
  return 0;
}
