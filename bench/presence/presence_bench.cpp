// tav-bench-presence: W watching members (1,000 by default), each with the
// same F friends (100) on its list and presence on; all F friends log in at
// once. For each friend, the time from sending its log-in to the moment the
// last watcher has its MSG_PRESENCE (p50 and p99 over the friends and the
// rounds), and the same for their log-outs; beside it, in the same run and
// with the same watchers connected, the relay's time for one chat line from
// sending to the recipient (p50), the floor every message to a member pays.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mysql++/mysql++.h>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/loopback_client.h"
#include "bench/kit/member_seed.h"
#include "protocol/command_codes.h"
#include "protocol/feature_mask.h"
#include "protocol/presence_message.h"
#include "protocol/talk_message.h"

namespace {

using bench::Clock;

// Measures how fast a change in a friend's state reaches a whole crowd of watchers. main seeds the
// database, starts the server and logs the watchers in, then drives each phase from one side while
// CollectPresence drains the watchers' sockets on the other. The phases strictly alternate,
// offline list, online, offline again, and each must be drained completely before the next begins,
// because CollectPresence treats a message with the other state as a failure. Send times and last
// arrivals are matched by friend number, which is carried in the member id.
const char kUsage[] =
    "usage: tav-bench-presence --db-dir DIR [options]\n"
    "\n"
    "  --server BIN      the tav-server to start (default: this build's)\n"
    "  --db-dir DIR      a private database (scripts/private-db.sh): its tav.conf\n"
    "                    and admin.conf; its members and friend lists are replaced\n"
    "  --watchers N      watching members (default 1000)\n"
    "  --friends N       friends on every watcher's list, logging in at once (default 100)\n"
    "  --rounds N        log-ins and log-outs of all friends (default 3)\n"
    "  --lines N         chat lines timed for the relay's floor (default 300)\n";

const std::string kPassword = "bench-pres-pw";  // at most 16 bytes
// Each reader thread takes every eighth watcher, so no client is ever used by two readers.
constexpr int kReaders = 8;
// Limits one CollectPresence call, and also the wait for a friend's log-in reply.
constexpr auto kPhaseBound = std::chrono::seconds(60);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tav-bench-presence: %s\n", why.c_str());
  std::exit(1);
}

// Pads to four digits: 'w' and 7 give w0007. CollectPresence turns the digits back into an index,
// so the prefix must stay a single character.
std::string Numbered(char prefix, int i) {
  char id[16];
  std::snprintf(id, sizeof id, "%c%04d", prefix, i);
  return id;
}

// Empties both tables completely before filling them, whatever they held. All members get the same
// hash, so the slow password hashing is done once and not once per member.
void Seed(mysqlpp::Connection& admin, int watchers, int friends, const std::string& hash) {
  admin.query("delete from tavu_member").execute();
  admin.query("delete from tavu_flist").execute();
  std::vector<std::string> ids;
  for (int i = 0; i < watchers; ++i) ids.push_back(Numbered('w', i));
  for (int i = 0; i < friends; ++i) ids.push_back(Numbered('f', i));
  ids.push_back("r0000");
  ids.push_back("r0001");
  // At most 2000 rows go into one INSERT, which bounds the statement's length. The default 1000
  // watchers, 100 friends and two relay members fit in one; 4102 ids would take three.
  for (size_t first = 0; first < ids.size(); first += 2000) {
    mysqlpp::Query query = admin.query();
    query << "insert into tavu_member (id, pass) values ";
    for (size_t i = first; i < std::min(ids.size(), first + 2000); ++i)
      query << (i > first ? ", (" : "(") << mysqlpp::quote << ids[i] << ", " << mysqlpp::quote
            << hash << ")";
    query.execute();
  }
  // Widened before multiplying, so that the product is computed as a long.
  const long rows = static_cast<long>(watchers) * friends;
  for (long first = 0; first < rows; first += 5000) {
    mysqlpp::Query query = admin.query();
    query << "insert into tavu_flist (id, FID, GROUP_NAME) values ";
    // One running number stands for a pair of watcher and friend: with 100 friends, row 250 is
    // watcher 250 / 100 = 2 and friend 250 % 100 = 50, so w0002 lists f0050.
    for (long r = first; r < std::min(rows, first + 5000); ++r)
      query << (r > first ? ", (" : "(") << mysqlpp::quote
            << Numbered('w', static_cast<int>(r / friends)) << ", " << mysqlpp::quote
            << Numbered('f', static_cast<int>(r % friends)) << ", NULL)";
    query.execute();
  }
}

// Reads the watchers' MSG_PRESENCE until each has one per friend saying
// online (or offline), on kReaders threads; lastArrival[f] is when the last
// watcher had friend f's. False at the bound.
bool CollectPresence(std::vector<bench::LoopbackClient>& watchers, int friends, bool online,
                     std::vector<Clock::time_point>& lastArrival) {
  // Starts from the clock's epoch, so times left from an earlier phase in the same vector cannot
  // win the max below.
  lastArrival.assign(static_cast<size_t>(friends), Clock::time_point());
  std::mutex merge;
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + kPhaseBound;
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::vector<size_t> mine;
      // Reader 1 gets watchers 1, 9, 17 and so on; a reader whose number is beyond the last
      // watcher gets none and finishes at once.
      for (size_t w = static_cast<size_t>(t); w < watchers.size(); w += kReaders) mine.push_back(w);
      // left[k] is the number of messages watcher mine[k] still owes, and done counts the watchers
      // that owe none.
      std::vector<int> left(mine.size(), friends);
      // Each reader keeps its own arrival times and merges them once at the end, so no lock is
      // taken per message.
      std::vector<Clock::time_point> last(static_cast<size_t>(friends), Clock::time_point());
      size_t done = 0;
      while (done < mine.size()) {
        // Returning here or on a bad message skips the merge, so lastArrival is incomplete
        // whenever the result is false.
        if (Clock::now() > deadline) {
          failed = true;
          return;
        }
        // Rebuilt on each pass with the unfinished watchers only. poll serves just as a wait: its
        // results are not looked at, and every unfinished watcher is tried afterwards. The 100 ms
        // limit brings the loop back to the deadline check when nothing arrives.
        std::vector<pollfd> fds;
        for (size_t k = 0; k < mine.size(); ++k)
          if (left[k] > 0) fds.push_back({watchers[mine[k]].Fd(), POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
        for (size_t k = 0; k < mine.size(); ++k) {
          if (left[k] == 0) continue;
          Message m;
          // Drains whole messages until none is left, because poll cannot see bytes that a client
          // has already moved into its own buffer. It stops when the watcher's count reaches 0,
          // leaving anything later for the next phase.
          while (left[k] > 0 && watchers[mine[k]].TryRead(m)) {
            PresenceMessage presence;
            if (!PresenceMessage::Parse(m, &presence) || presence.Online() != online) {
              failed = true;
              return;
            }
            // Skips the prefix letter, so f0042 becomes 42. The range check below protects the
            // index into last.
            const int f = std::atoi(presence.FriendId().c_str() + 1);
            if (f < 0 || f >= friends) {
              failed = true;
              return;
            }
            // The time is when this reader took the message, so any delay in the reader itself is
            // part of the figure.
            last[static_cast<size_t>(f)] = std::max(last[static_cast<size_t>(f)], Clock::now());
            if (--left[k] == 0) ++done;
          }
        }
      }
      // The merge keeps the later time for each friend: if one reader saw friend 0 at 5 ms and
      // another at 7 ms, the result is 7 ms.
      std::lock_guard<std::mutex> hold(merge);
      for (int f = 0; f < friends; ++f)
        lastArrival[static_cast<size_t>(f)] =
            std::max(lastArrival[static_cast<size_t>(f)], last[static_cast<size_t>(f)]);
    });
  }
  for (std::thread& r : readers) r.join();
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string dbDir = flags.Text("db-dir", "");
  if (dbDir.empty()) flags.Fail("--db-dir is needed");
  const int watcherCount = std::max(1, flags.Int("watchers", 1000));
  // The upper limit of 1000 keeps friend ids within f0000 to f0999.
  const int friendCount = std::max(1, std::min(1000, flags.Int("friends", 100)));
  const int rounds = std::max(1, flags.Int("rounds", 3));
  const int lines = std::max(10, flags.Int("lines", 300));
  // A write to a connection the server has closed then returns an error that can be reported,
  // where the signal would end the process.
  signal(SIGPIPE, SIG_IGN);
  // Each connection takes a descriptor, so the soft limit is raised to the hard one. The defaults
  // need 1000 + 100 + 200 = 1300, the 200 being room for everything else. This comes before the
  // server is started, as a child process inherits the limits.
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(watcherCount + friendCount + 200))
    Die("too few descriptors for " + std::to_string(watcherCount) + " watchers");

  const std::string hash = bench::SeedHash(kPassword);
  // The members and lists are in place before the server starts.
  bench::WithAdminConnection(
      dbDir, [&](mysqlpp::Connection& admin) { Seed(admin, watcherCount, friendCount, hash); });

  ServerOptions options;
  options.binary = flags.Text("server", ServerProcess::BinaryPath());
  options.config = dbDir + "/tav.conf";
  // Sessions for all watchers and friends at once, plus ten, which leaves room for the two relay
  // members.
  options.env = {"TAV_MAX_SESSIONS=" + std::to_string(watcherCount + friendCount + 10),
                 "TAV_DB_CONNECTIONS=8"};
  const std::unique_ptr<ServerProcess> server = bench::StartServer(options);
  const int port = server->Port();
  std::printf("presence benchmark: %d cores, %d watchers with the same %d friends, %d rounds\n",
              bench::UsableCores(), watcherCount, friendCount, rounds);

  // The watchers log in and ask for presence: each first hears every
  // friend offline.
  std::vector<bench::LoopbackClient> watchers(static_cast<size_t>(watcherCount));
  {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto bound = Clock::now() + std::chrono::seconds(120);
    // Sixteen threads log the watchers in, in strides as the readers do, and they all stop early
    // once one of them has failed.
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (int w = t; w < watcherCount && !failed; w += 16) {
          bench::LoopbackClient& client = watchers[static_cast<size_t>(w)];
          Message reply;
          // The steps run in this order and stop at the first that fails. The RES_FEATURES reply
          // has to be taken here, since CollectPresence would reject it as something other than
          // presence.
          if (!bench::ConnectAndLogin(client, port, Numbered('w', w), kPassword, bound) ||
              !client.Send(FeatureMask::BuildRequest(FEATURE_PRESENCE)) ||
              !client.Read(reply, bound) || reply.GetCommand() != RES_FEATURES ||
              FeatureMask::Read(reply) != FEATURE_PRESENCE)
            failed = true;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (failed) Die("a watcher could not log in or turn presence on");
    // This first list is read only to empty the streams; its times have no matching send and are
    // dropped.
    std::vector<Clock::time_point> ignored;
    if (!CollectPresence(watchers, friendCount, false, ignored))
      Die("the watchers did not hear the whole list");
  }
  bench::CheckRunning(*server);

  std::vector<double> inLatency, afterAnswer, outLatency;
  for (int round = 0; round < rounds; ++round) {
    std::vector<bench::LoopbackClient> friends(static_cast<size_t>(friendCount));
    std::vector<Clock::time_point> sent(static_cast<size_t>(friendCount));
    std::vector<Clock::time_point> answered(static_cast<size_t>(friendCount));
    // All friends are connected beforehand, so connection set-up stays out of the log-in latency.
    for (int f = 0; f < friendCount; ++f)
      if (!friends[static_cast<size_t>(f)].Connect(port)) Die("a friend could not connect");
    std::vector<Clock::time_point> arrival;
    bool collected = false;
    // The collector starts before the first log-in, so messages are timed as they come in and do
    // not sit unread until the friends are done. It writes arrival and collected, which this
    // thread may read only after the join.
    std::thread collector(
        [&] { collected = CollectPresence(watchers, friendCount, true, arrival); });
    {
      bench::StartBarrier barrier(friendCount);
      std::atomic<bool> failed{false};
      std::vector<std::thread> threads;
      for (int f = 0; f < friendCount; ++f) {
        threads.emplace_back([&, f] {
          barrier.ArriveAndWait();
          // Taken per thread after the release, so a friend whose thread wakes late is not charged
          // for that wait.
          sent[static_cast<size_t>(f)] = Clock::now();
          if (friends[static_cast<size_t>(f)].Login(Numbered('f', f), kPassword,
                                                    Clock::now() + kPhaseBound) != RES_AUTH_OK)
            failed = true;
          answered[static_cast<size_t>(f)] = Clock::now();
        });
      }
      for (std::thread& t : threads) t.join();
      if (failed) Die("a friend could not log in");
    }
    collector.join();
    if (!collected) Die("the log-ins did not reach every watcher");
    for (int f = 0; f < friendCount; ++f) {
      const size_t k = static_cast<size_t>(f);
      // Includes the password check. If a friend sends at 0, is answered at 60 ms and reaches the
      // last watcher at 61.5 ms, this adds 61500 us and afterAnswer gets 1500; an arrival before
      // the answer counts there as 0.
      inLatency.push_back(bench::Micros(arrival[k] - sent[k]));
      // The watchers are noted before the friend's answer goes out: a
      // watcher may hear of it first.
      afterAnswer.push_back(std::max(0.0, bench::Micros(arrival[k] - answered[k])));
    }

    // Every watcher has taken all its online messages by now, so whatever comes next should say
    // offline.
    std::thread outCollector(
        [&] { collected = CollectPresence(watchers, friendCount, false, arrival); });
    for (int f = 0; f < friendCount; ++f) {
      // sent is reused for the log-outs. Closing the connection is the log-out, with no request
      // before it, and one thread closes the friends in turn, so each has its own start time.
      sent[static_cast<size_t>(f)] = Clock::now();
      friends[static_cast<size_t>(f)].Close();
    }
    outCollector.join();
    if (!collected) Die("the log-outs did not reach every watcher");
    for (int f = 0; f < friendCount; ++f)
      outLatency.push_back(
          bench::Micros(arrival[static_cast<size_t>(f)] - sent[static_cast<size_t>(f)]));
  }
  bench::CheckRunning(*server);

  // The relay's floor in the same run: one line at a time, from sending to
  // the recipient's MSG_TALK.
  std::vector<double> relay;
  {
    // The watchers are still connected here, while the friends have gone.
    bench::LoopbackClient sender, recipient;
    const auto bound = Clock::now() + std::chrono::seconds(30);
    if (!bench::ConnectAndLogin(sender, port, "r0000", kPassword, bound) ||
        !bench::ConnectAndLogin(recipient, port, "r0001", kPassword, bound))
      Die("the relay's members could not log in");
    // The next line is sent only after both the recipient's message and the sender's echo were
    // read, so lines never queue behind each other.
    for (int i = 0; i < lines; ++i) {
      const auto start = Clock::now();
      Message talk, echo;
      if (!sender.Send(bench::BenchRequest(REQ_CHAT, 1, {"r0001", "\x01", "line"})) ||
          !recipient.Read(talk, start + std::chrono::seconds(5)) || talk.GetCommand() != MSG_TALK)
        Die("a line did not arrive");
      // Recorded before the echo is read, which keeps the wait for it out of the figure. The echo
      // must still be consumed, or the next round would find it first.
      relay.push_back(bench::Micros(Clock::now() - start));
      if (!sender.Read(echo, start + std::chrono::seconds(5)) || echo.GetCommand() != RES_ECHO)
        Die("a line's echo did not come");
    }
  }
  bench::CheckRunning(*server);

  const double floor = bench::Median(relay);
  const std::string floorText = bench::Format(floor, "us", 0);
  const std::string who =
      std::to_string(friendCount) + " friends to " + std::to_string(watcherCount) + " watchers";
  // The samples of all rounds are pooled: 3 rounds of 100 friends give 300 values behind each p50
  // and p99. Everything is in microseconds, and each ratio is against the median relay time, for
  // the p99 rows too.
  std::vector<bench::Row> rows = {
      {"relay, one line to its recipient (p50)", floorText, "-", "-", "(the floor)"},
      {"log-in to the last watcher's presence (p50), " + who,
       bench::Format(bench::Median(inLatency), "us", 0), floorText,
       bench::Ratio(bench::Median(inLatency), floor), ""},
      {"  the same (p99)", bench::Format(bench::Quantile(inLatency, 0.99), "us", 0), floorText,
       bench::Ratio(bench::Quantile(inLatency, 0.99), floor), ""},
      {"  from the log-in's answer (p50): without its password check",
       bench::Format(bench::Median(afterAnswer), "us", 0), floorText,
       bench::Ratio(bench::Median(afterAnswer), floor), ""},
      {"  the same (p99)", bench::Format(bench::Quantile(afterAnswer, 0.99), "us", 0), floorText,
       bench::Ratio(bench::Quantile(afterAnswer, 0.99), floor), ""},
      {"log-out to the last watcher's presence (p50)",
       bench::Format(bench::Median(outLatency), "us", 0), floorText,
       bench::Ratio(bench::Median(outLatency), floor), ""},
      {"  the same (p99)", bench::Format(bench::Quantile(outLatency, 0.99), "us", 0), floorText,
       bench::Ratio(bench::Quantile(outLatency, 0.99), floor), ""},
  };
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("presence", rows);
  return 0;
}
