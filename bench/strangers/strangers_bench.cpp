// tav-bench-strangers: what strangers and slow peers cost the members.
//
//   guessers     three addresses (127.0.0.2 to .4, two connections each)
//                send wrong passwords as fast as the answers come, for
//                --seconds, with the limits against strangers at their
//                defaults. The server's CPU after the first --settle
//                seconds, as a share of one core, and members' log-ins
//                meanwhile (connect to RES_AUTH_OK, one every two seconds
//                from 127.0.0.1, more often in a short run) beside the same log-ins on the quiet
//                server before the guessers start. The members' own
//                password checks are taken out of the CPU figure at what
//                they cost in the quiet phase, and shown; the server's
//                metrics tell the guesses it checked from those it
//                throttled, so that the share is split between the two.
//   slow-reader  a sender floods lines (--rate a second, at most --window
//                unechoed) to three recipients: one that reads 64 bytes
//                every 0.25 s from a small receive buffer, and two that read
//                at once. send_timeout is --send-timeout for the run. Every
//                line echoed as reaching the slow reader and arriving there
//                arrived within send_timeout + 1 s; the slow reader was cut
//                off (its socket saw the end of the connection) within
//                send_timeout + 2 s of falling behind (the sending of the
//                first line that it did not have within a second); and the
//                two others' delay (p50, p99) beside the same lines' while
//                the slow reader read at once (before it slowed down) and
//                after it was cut off, together.
//
// Members come from the private database (--db-dir): the benchmark writes
// its own (m.., s..) into it and starts its own tav-server.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/cpu_time.h"
#include "bench/kit/loopback_client.h"
#include "bench/kit/member_seed.h"
#include "bench/kit/metrics_scrape.h"
#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/talk_message.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-strangers --db-dir DIR [options]\n"
    "\n"
    "  --server BIN          the tav-server to start (default: this build's)\n"
    "  --db-dir DIR          a private database (scripts/private-db.sh): its tav.conf\n"
    "                        and admin.conf; members m.. and s.. are written into it\n"
    "  --only NAME           guessers or slow-reader (default: both)\n"
    "  --seconds S           guessing time (default 60)\n"
    "  --settle S            the first seconds of it left out of the CPU figure (default 10)\n"
    "  --quiet-logins N      log-ins timed on the quiet server (default 10)\n"
    "  --send-timeout N      send_timeout of the slow-reader run, seconds (default 10)\n"
    "  --quiet-seconds S     lines to the three while all read at once, and after the cut\n"
    "                        (default 3)\n"
    "  --rate N              lines a second the sender offers (default 2000)\n"
    "  --window N            at most so many lines in flight, not echoed (default 8)\n";

const std::string kPassword = "bench-strg-pw";  // at most 16 bytes
constexpr auto kAnswerBound = std::chrono::seconds(10);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tav-bench-strangers: %s\n", why.c_str());
  std::exit(1);
}

Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string Verdict(bool met) { return met ? " (met)" : " (NOT met)"; }

// ---- guessers ----

struct GuessCounts {
  std::atomic<long> attempts{0};
  std::atomic<long> refused{0};  // RES_AUTH_FAIL
  std::atomic<long> connections{0};
};

// One guessing connection: wrong passwords one after another, a new
// connection whenever the server closes this one (after its strikes).
void Guess(int port, uint32_t source, const std::string& victim, Clock::time_point end,
           GuessCounts& counts) {
  const Message guess = bench::BenchRequest(REQ_AUTH, 0, {victim, "not-the-pass"});
  bench::LoopbackClient client;
  while (Clock::now() < end) {
    if (!client.Connected()) {
      if (!client.ConnectFrom(port, source)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++counts.connections;
    }
    ++counts.attempts;
    Message reply;
    if (!client.Send(guess) || !client.Read(reply, std::min(end, Clock::now() + kAnswerBound))) {
      client.Close();
      continue;
    }
    if (reply.GetCommand() == RES_AUTH_FAIL) ++counts.refused;
  }
}

// Connect to RES_AUTH_OK, in seconds; negative when it failed.
double TimedLogin(int port, const std::string& id) {
  bench::LoopbackClient client;
  const auto start = Clock::now();
  if (!client.Connect(port)) return -1;
  if (client.Login(id, kPassword, start + kAnswerBound) != RES_AUTH_OK) return -1;
  return bench::Seconds(Clock::now() - start);
}

void RunGuessers(const bench::Flags& flags, const std::string& dbDir) {
  const double seconds = flags.Real("seconds", 60);
  const double settle = std::min(seconds / 2, flags.Real("settle", 10));
  const int quietLogins = std::max(3, flags.Int("quiet-logins", 10));
  constexpr int kMembers = 10;
  bench::SeedMembers(dbDir, 'm', kMembers, kPassword);

  ServerOptions options;
  options.binary = flags.Text("server", ServerProcess::BinaryPath());
  options.config = dbDir + "/tav.conf";
  options.stranger_limits = true;  // their defaults: what is measured
  // Its counts tell the checks it made from the refusals without one.
  const int metricsPort = ServerProcess::FreePort();
  options.env.push_back("TAV_METRICS_PORT=" + std::to_string(metricsPort));
  const std::unique_ptr<ServerProcess> server = bench::StartServer(options);
  const int port = server->Port();
  const pid_t pid = server->Pid();
  std::printf("guessers: 3 addresses, 2 connections each, %.0f s (CPU after %.0f s)\n", seconds,
              settle);

  // The quiet server: log-ins one at a time, and what each costs in CPU.
  std::vector<double> quiet;
  const double quietCpuBefore = bench::ProcessCpuSeconds(pid);
  for (int i = 0; i < quietLogins; ++i) {
    const double t = TimedLogin(port, bench::SeededId('m', i % kMembers));
    if (t < 0) Die("a quiet log-in failed");
    quiet.push_back(t);
  }
  const double cpuPerLogin =
      (bench::ProcessCpuSeconds(pid) - quietCpuBefore) / static_cast<double>(quietLogins);

  GuessCounts counts;
  const auto start = Clock::now();
  const auto end = start + Span(seconds);
  std::vector<std::thread> guessers;
  for (uint32_t address = 2; address <= 4; ++address)
    for (int c = 0; c < 2; ++c)
      guessers.emplace_back(Guess, port, 0x7F000000u | address,
                            bench::SeededId('m', static_cast<int>(address)), end, std::ref(counts));

  std::this_thread::sleep_until(start + Span(settle));
  const double cpuAtSettle = bench::ProcessCpuSeconds(pid);
  const auto measuredFrom = Clock::now();
  const std::string countsAtSettle = bench::ScrapeMetrics(metricsPort);
  const long connectionsAtSettle = counts.connections;
  std::vector<double> during, duringAt;
  int failedLogins = 0;
  // One every two seconds, or at least three in a short run.
  const auto every = Span(std::min(2.0, (seconds - settle) / 4));
  for (int i = 0; Clock::now() + every < end; ++i) {
    const auto next = Clock::now() + every;
    const double t = TimedLogin(port, bench::SeededId('m', i % kMembers));
    if (t < 0) {
      ++failedLogins;
    } else {
      during.push_back(t);
      duringAt.push_back(bench::Seconds(Clock::now() - start));
    }
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_until(end);
  const double cpu = bench::ProcessCpuSeconds(pid) - cpuAtSettle;
  const double wall = bench::Seconds(Clock::now() - measuredFrom);
  const std::string countsAtEnd = bench::ScrapeMetrics(metricsPort);
  const long connectionsInWindow = counts.connections - connectionsAtSettle;
  const auto logins = [&](const char* result) {
    const std::string sample = std::string("tav_logins_total{result=\"") + result + "\"}";
    return bench::MetricSample(countsAtEnd, sample) - bench::MetricSample(countsAtSettle, sample);
  };
  const double checked = logins("refused"), throttled = logins("throttled");
  for (std::thread& t : guessers) t.join();
  bench::CheckRunning(*server);

  const double share = cpu / wall;
  const double members = cpuPerLogin * static_cast<double>(during.size() + failedLogins);
  const double guessersShare = std::max(0.0, cpu - members) / wall;
  std::printf(
      "guessers: %ld attempts (%.0f/s), %ld refused, %ld connections; %zu member log-ins "
      "meanwhile, %d failed; a quiet log-in cost %.1f ms of server CPU\n",
      counts.attempts.load(), static_cast<double>(counts.attempts.load()) / seconds,
      counts.refused.load(), counts.connections.load(), during.size(), failedLogins,
      cpuPerLogin * 1e3);
  std::printf(
      "after the first %.0f s: %.0f guesses refused after a password check (each address's "
      "allowance of failures a minute), %.0f throttled without one, %ld connections; at %.1f ms "
      "a check the checks come to %.2f%% of a core, the rest of the guessers' share %.2f%%\n",
      settle, checked, throttled, connectionsInWindow, cpuPerLogin * 1e3,
      checked * cpuPerLogin / wall * 100,
      std::max(0.0, guessersShare - checked * cpuPerLogin / wall) * 100);
  std::printf("member log-ins meanwhile, ms (at s into the guessing):");
  for (size_t i = 0; i < during.size(); ++i)
    std::printf(" %.0f (%.0f)", during[i] * 1e3, duringAt[i]);
  std::printf("\n");
  const double quiet50 = bench::Median(quiet);
  const double during50 = bench::Median(during);
  const double duringMax = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  std::vector<bench::Row> rows = {
      {"server CPU after " + bench::Format(settle, "s", 0) + ", share of a core",
       bench::Format(share * 100, "%", 2), "-", "-", "(with the members' log-ins)"},
      {"  the guessers' share (members' checks taken out)",
       bench::Format(guessersShare * 100, "%", 2), "5.00 %", bench::Ratio(guessersShare, 0.05),
       "< 5% of a core" + Verdict(guessersShare < 0.05)},
      {"member log-in meanwhile (p50)", bench::Format(during50 * 1e3, "ms"),
       bench::Format(quiet50 * 1e3, "ms"), bench::Ratio(during50, quiet50),
       "<= 2x a quiet log-in" +
           Verdict(!during.empty() && failedLogins == 0 && during50 <= 2 * quiet50)},
      {"  the worst of them", bench::Format(duringMax * 1e3, "ms"),
       bench::Format(quiet50 * 1e3, "ms"), bench::Ratio(duringMax, quiet50),
       "<= 2x" + Verdict(!during.empty() && duringMax <= 2 * quiet50)},
  };
  bench::PrintTable("guessers (floor: a log-in on the quiet server, p50)", rows);
}

// ---- slow reader ----

constexpr int kStampDigits = bench::kHexDigits;
constexpr int kTextSize = 2 * kStampDigits + 8;

struct Stamp {
  uint64_t sequence = 0;
  int64_t sent = 0;  // NowNanos
};

bool ReadStamp(const Message& talk, Stamp& stamp) {
  TalkMessage parsed;
  if (!TalkMessage::Parse(talk, &parsed) || parsed.Text().size() < 2 * kStampDigits) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(parsed.Text().data());
  stamp.sequence = bench::GetHex(text);
  stamp.sent = static_cast<int64_t>(bench::GetHex(text + kStampDigits));
  return true;
}

// What one recipient had of the lines: delay in seconds by sequence, or
// negative for none.
struct Arrivals {
  std::mutex mutex;
  std::vector<double> delay;
  void Note(const Stamp& s) {
    const double d = static_cast<double>(bench::NowNanos() - s.sent) / 1e9;
    std::lock_guard<std::mutex> hold(mutex);
    if (delay.size() <= s.sequence) delay.resize(s.sequence + 1, -1);
    delay[s.sequence] = d;
  }
  double Of(uint64_t sequence) {
    std::lock_guard<std::mutex> hold(mutex);
    return sequence < delay.size() ? delay[sequence] : -1;
  }
};

// A recipient that reads every line at once until stop.
void ReadAtOnce(bench::LoopbackClient& client, const std::atomic<bool>& stop, Arrivals& got) {
  while (!stop) {
    Message m;
    if (!client.Read(m, Clock::now() + std::chrono::milliseconds(100))) {
      if (!client.Connected()) return;
      continue;
    }
    Stamp s;
    if (m.GetCommand() == MSG_TALK && ReadStamp(m, s)) got.Note(s);
  }
}

// The slow reader: at once until slow is set, then 64 bytes every 0.25 s,
// cutting whole records out of what it read, until the end of the stream,
// an error or stop.
void ReadSlowly(int fd, const std::atomic<bool>& slow, const std::atomic<bool>& stop, Arrivals& got,
                std::atomic<int64_t>& endSeen, std::atomic<int>& endError) {
  std::vector<unsigned char> bytes;
  unsigned char chunk[4096];
  while (!stop) {
    const bool slowly = slow;
    if (slowly) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } else {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
    }
    const ssize_t n = recv(fd, chunk, slowly ? 64 : sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      endError = n == 0 ? 0 : errno;
      endSeen = bench::NowNanos();
      return;
    }
    if (n < 0) continue;
    bytes.insert(bytes.end(), chunk, chunk + n);
    for (;;) {
      if (bytes.size() < static_cast<size_t>(Message::kHeaderSize)) break;
      const int length = Message::AnnouncedLength(bytes.data());
      if (length < 0) Die("the slow reader got a header that cannot start a record");
      if (bytes.size() < static_cast<size_t>(length)) break;
      Message m;
      m.Assign(bytes.data(), length);
      bytes.erase(bytes.begin(), bytes.begin() + length);
      Stamp s;
      if (m.GetCommand() == MSG_TALK && ReadStamp(m, s)) got.Note(s);
    }
  }
}

// Watches the slow reader's socket from this side: the moment the server's
// end of the connection reached it (a FIN or a reset), whatever the reader
// still has to read.
void WatchForCut(int fd, const std::atomic<bool>& stop, std::atomic<int64_t>& cutSeen) {
  while (!stop) {
    tcp_info info;
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state != TCP_ESTABLISHED) {
      cutSeen = bench::NowNanos();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Line {
  int64_t sent = 0;
  bool echoed = false;
  bool reachedSlow = false;
  bool reachedOthers = false;
};

void RunSlowReader(const bench::Flags& flags, const std::string& dbDir) {
  const int sendTimeout = std::max(1, flags.Int("send-timeout", 10));
  const double quietSeconds = flags.Real("quiet-seconds", 3);
  const int window = std::max(1, std::min(64, flags.Int("window", 8)));
  const double rate = std::max(10, std::min(20000, flags.Int("rate", 2000)));
  bench::SeedMembers(dbDir, 's', 4, kPassword);
  const std::string sender = bench::SeededId('s', 0), slowId = bench::SeededId('s', 1);
  const std::string others[2] = {bench::SeededId('s', 2), bench::SeededId('s', 3)};

  ServerOptions options;
  options.binary = flags.Text("server", ServerProcess::BinaryPath());
  options.config = dbDir + "/tav.conf";
  options.env = {"TAV_SEND_TIMEOUT=" + std::to_string(sendTimeout)};
  const std::unique_ptr<ServerProcess> server = bench::StartServer(options);
  const int port = server->Port();

  // The smallest receive buffer the system allows: what the slow reader's
  // side holds is beyond the server's sight.
  bench::LoopbackClient a, slow, o1, o2;
  const auto bound = Clock::now() + std::chrono::seconds(30);
  if (!bench::ConnectAndLogin(a, port, sender, kPassword, bound) ||
      !bench::ConnectAndLogin(slow, port, slowId, kPassword, bound, 1) ||
      !bench::ConnectAndLogin(o1, port, others[0], kPassword, bound) ||
      !bench::ConnectAndLogin(o2, port, others[1], kPassword, bound))
    Die("the members could not log in");
  int receiveBuffer = 0;
  socklen_t size = sizeof receiveBuffer;
  getsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &size);
  std::printf(
      "slow reader: send_timeout %d s, %.0f lines a second, at most %d in flight, the slow "
      "reader's receive buffer %d bytes\n",
      sendTimeout, rate, window, receiveBuffer);

  Arrivals slowGot, otherGot[2];
  std::atomic<bool> stop{false}, slowly{false};
  std::atomic<int64_t> endSeen{0}, cutSeen{0};
  std::atomic<int> endError{0};
  std::thread r0(ReadAtOnce, std::ref(o1), std::cref(stop), std::ref(otherGot[0]));
  std::thread r1(ReadAtOnce, std::ref(o2), std::cref(stop), std::ref(otherGot[1]));
  std::thread rs(ReadSlowly, slow.Fd(), std::cref(slowly), std::cref(stop), std::ref(slowGot),
                 std::ref(endSeen), std::ref(endError));
  std::thread watcher;

  const std::string pad(kTextSize - 2 * kStampDigits, 'x');
  Message chat = bench::BenchRequest(REQ_CHAT, 1,
                                     {slowId, "\x01", others[0], "\x01", others[1], "\x01",
                                      std::string(2 * kStampDigits, '0') + pad});
  const int textOffset = Message::kDataOffset + 3 * 4;
  std::vector<Line> lines;
  lines.reserve(1 << 18);
  uint64_t floodFirst = 0;
  int64_t floodStart = 0;
  const auto quietEnd = Clock::now() + Span(quietSeconds);
  const auto hardEnd = quietEnd + std::chrono::seconds(2 * sendTimeout + 20);
  Clock::time_point stopAt = hardEnd;
  size_t echoed = 0;
  const auto interval = Span(1.0 / rate);
  Clock::time_point nextSend = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (!slowly && now >= quietEnd) {
      floodFirst = lines.size();
      floodStart = bench::NowNanos();
      slowly = true;
      watcher = std::thread(WatchForCut, slow.Fd(), std::cref(stop), std::ref(cutSeen));
    }
    if (cutSeen != 0 && stopAt == hardEnd)
      stopAt = std::min(hardEnd, now + Span(std::max(1.0, quietSeconds)));
    if (lines.size() == lines.capacity()) stopAt = now;
    if (now >= stopAt && echoed == lines.size()) break;
    const bool mayStillSend = now < stopAt && lines.size() - echoed < static_cast<size_t>(window);
    if (mayStillSend && now >= nextSend) {
      Line line;
      line.sent = bench::NowNanos();
      bench::PutHex(chat.MutableBytes() + textOffset, lines.size());
      bench::PutHex(chat.MutableBytes() + textOffset + kStampDigits,
                    static_cast<uint64_t>(line.sent));
      if (!a.Send(chat)) Die("a send failed");
      lines.push_back(line);
      nextSend = std::max(nextSend + interval, now - interval);
      continue;
    }
    // Wait for the next echo, or for the next line's turn.
    const bool forEcho = !mayStillSend;
    const auto deadline = forEcho ? now + kAnswerBound : nextSend;
    if (echoed == lines.size()) {
      std::this_thread::sleep_until(deadline);
      continue;
    }
    Message reply;
    if (!a.Read(reply, deadline)) {
      if (forEcho || Clock::now() < deadline) Die("no echo within 10 s");
      continue;
    }
    ChatEcho echo;
    if (!ChatEcho::Parse(reply, &echo)) Die("the sender got something other than its echo");
    Line& line = lines[echoed++];
    line.echoed = true;
    const auto& unreached = echo.Unreached();
    const auto listed = [&unreached](const std::string& id) {
      return std::find(unreached.begin(), unreached.end(), id) != unreached.end();
    };
    line.reachedSlow = !listed(slowId);
    line.reachedOthers = !listed(others[0]) && !listed(others[1]);
  }
  // The last lines' arrivals at the prompt readers.
  const auto settleBound = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < settleBound &&
         (otherGot[0].Of(lines.size() - 1) < 0 || otherGot[1].Of(lines.size() - 1) < 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  r0.join();
  r1.join();
  rs.join();
  if (watcher.joinable()) watcher.join();
  bench::CheckRunning(*server);

  // The slow reader fell behind when the first line sent after it slowed
  // down was not there within a second.
  int64_t behind = 0;
  long reached = 0, arrivedInTime = 0, late = 0, dropped = 0, reachedAfterCut = 0;
  double worstReached = 0, worstBeforeCut = 0;
  long lateAfterCut = 0;
  std::vector<double> quiet, flood, after;
  long othersMissed = 0;
  long quietMissed = 0;
  for (uint64_t k = 0; k < lines.size(); ++k) {
    const Line& line = lines[k];
    const double d = slowGot.Of(k);
    if (k < floodFirst && (d < 0 || !line.reachedSlow)) ++quietMissed;
    if (k >= floodFirst && behind == 0 && (d < 0 || d > 1)) behind = line.sent;
    if (k >= floodFirst && line.reachedSlow) {
      ++reached;
      if (d < 0) {
        ++dropped;
      } else if (d > sendTimeout + 1) {
        ++late;
        // Read after the cut: it lay in the reader's own receive buffer,
        // taken by its system in time and acknowledged, beyond the
        // server's sight.
        if (cutSeen != 0 && line.sent + static_cast<int64_t>(d * 1e9) > cutSeen) ++lateAfterCut;
      } else {
        ++arrivedInTime;
      }
      if (d > worstReached) worstReached = d;
      if (d > worstBeforeCut &&
          (cutSeen == 0 || line.sent + static_cast<int64_t>(d * 1e9) <= cutSeen))
        worstBeforeCut = d;
      if (cutSeen != 0 && line.sent > cutSeen) ++reachedAfterCut;
    }
    for (Arrivals& other : otherGot) {
      const double od = other.Of(k);
      if (od < 0 || !line.reachedOthers) {
        ++othersMissed;
        continue;
      }
      (k < floodFirst                        ? quiet
       : cutSeen != 0 && line.sent > cutSeen ? after
                                             : flood)
          .push_back(od * 1e6);
    }
  }
  const double cutAfter =
      cutSeen != 0 && behind != 0 ? static_cast<double>(cutSeen - behind) / 1e9 : -1;
  std::printf(
      "slow reader: %llu lines while it read at once (%ld of them missed), then %llu in the "
      "flood, %ld echoed as reaching it: %ld arrived in time, %ld late, %ld dropped when it "
      "was cut off (its connection closed); %ld echoed as reaching it after the cut; it fell "
      "behind %.2f s into the flood; the other two missed %ld\n",
      static_cast<unsigned long long>(floodFirst), quietMissed,
      static_cast<unsigned long long>(lines.size() - floodFirst), reached, arrivedInTime, late,
      dropped, reachedAfterCut, behind != 0 ? static_cast<double>(behind - floodStart) / 1e9 : -1,
      othersMissed);
  if (endSeen != 0 && cutSeen != 0)
    std::printf(
        "slow reader: its reads met the connection's end (%s) %.2f s after its socket "
        "showed it\n",
        endError == 0 ? "end of stream" : std::strerror(endError),
        static_cast<double>(endSeen - cutSeen) / 1e9);
  else
    std::printf("slow reader: its reads had not met the connection's end when the run ended\n");
  const std::string errors = server->Errors();
  size_t at = errors.find("within send_timeout");
  if (at != std::string::npos) {
    const size_t from = errors.rfind('\n', at);
    const size_t to = errors.find('\n', at);
    std::printf("server: %s\n",
                errors.substr(from == std::string::npos ? 0 : from + 1, to - from - 1).c_str());
  }
  std::printf(
      "the other two's delay p50: %.0f us before the reader slowed down, %.0f us after it was "
      "cut off (the floor is both together: the machine's load may change meanwhile)\n",
      bench::Median(quiet), bench::Median(after));
  quiet.insert(quiet.end(), after.begin(), after.end());
  const double limit = sendTimeout + 1, cutLimit = sendTimeout + 2;
  std::vector<bench::Row> rows = {
      {"lines echoed reached and arrived: the worst delay", bench::Format(worstReached, "s", 2),
       bench::Format(limit, "s", 0), bench::Ratio(worstReached, limit),
       "<= send_timeout + 1 s, every one" +
           Verdict(late == 0 && reachedAfterCut == 0 && quietMissed == 0)},
      {"  of them read before the cut: the worst delay", bench::Format(worstBeforeCut, "s", 2),
       bench::Format(limit, "s", 0), bench::Ratio(worstBeforeCut, limit),
       std::to_string(late - lateAfterCut) + " late, " + std::to_string(lateAfterCut) +
           " more read after the cut from the reader's own receive buffer"},
      {"cut off after falling behind", cutAfter < 0 ? "never" : bench::Format(cutAfter, "s", 2),
       bench::Format(cutLimit, "s", 0), cutAfter < 0 ? "-" : bench::Ratio(cutAfter, cutLimit),
       "<= send_timeout + 2 s" + Verdict(cutAfter >= 0 && cutAfter <= cutLimit)},
      {"the other recipients' delay meanwhile (p50)", bench::Format(bench::Median(flood), "us", 0),
       bench::Format(bench::Median(quiet), "us", 0),
       bench::Ratio(bench::Median(flood), bench::Median(quiet)),
       "at once (<= 1.5x)" + Verdict(othersMissed == 0 && !flood.empty() &&
                                     bench::Median(flood) <= 1.5 * bench::Median(quiet))},
      {"  the same (p99)", bench::Format(bench::Quantile(flood, 0.99), "us", 0),
       bench::Format(bench::Quantile(quiet, 0.99), "us", 0),
       bench::Ratio(bench::Quantile(flood, 0.99), bench::Quantile(quiet, 0.99)), ""},
  };
  bench::PrintTable(
      "slow reader (floors: the goals' bounds; the others' own delay before the reader slowed "
      "down and after its cut)",
      rows);
}

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string dbDir = flags.Text("db-dir", "");
  if (dbDir.empty()) flags.Fail("--db-dir is needed");
  const std::string only = flags.Text("only", "");
  if (!only.empty() && only != "guessers" && only != "slow-reader")
    flags.Fail("--only takes guessers or slow-reader");
  signal(SIGPIPE, SIG_IGN);
  if (only.empty() || only == "guessers") RunGuessers(flags, dbDir);
  if (only.empty() || only == "slow-reader") RunSlowReader(flags, dbDir);
  bench::PrintLoad(loadAtStart);
  return 0;
}
