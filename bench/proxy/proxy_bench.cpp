// tav-bench-proxy: members behind a load balancer and behind one address.
//
//   through a proxy  N members (1,000 by default) log in at once through a
//                    trusted proxy (127.0.0.2, in trusted_proxies): each
//                    connection begins with the PROXY version 2 header a
//                    load balancer writes as soon as it has connected,
//                    naming one of N client addresses (10.1.x.y); the
//                    log-in follows. Beside it, in turns in
//                    the same run, the same N log-ins from N loopback
//                    addresses directly (127.1.x.y): the floor. The time is
//                    from the moment every connection is open and the
//                    log-ins go to the last RES_AUTH_OK.
//   one address      50 members log in at once from 127.0.0.3, past its
//                    limit of connections not logged in yet (the rest
//                    wait their turn): all of them in, and the time to the
//                    last, beside one log-in's time alone.
// The limits against strangers are at their defaults. Members p.. are
// written into the private database (--db-dir); the benchmark starts its
// own tav-server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/cpu_time.h"
#include "bench/kit/loopback_client.h"
#include "bench/kit/member_seed.h"
#include "protocol/command_codes.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-proxy --db-dir DIR [options]\n"
    "\n"
    "  --server BIN      the tav-server to start (default: this build's)\n"
    "  --db-dir DIR      a private database (scripts/private-db.sh): its tav.conf\n"
    "                    and admin.conf; members p.. are written into it\n"
    "  --members N       log-ins at once, through the proxy and directly (default 1000)\n"
    "  --one-address N   log-ins at once from one address (default 50)\n"
    "  --rounds N        turns of proxy and direct (default 3)\n"
    "  --db-connections N  the server's db_connections (default: its own default)\n";

const std::string kPassword = "bench-prox-pw";   // at most 16 bytes
constexpr uint32_t kProxyAddress = 0x7F000002u;  // 127.0.0.2, trusted
constexpr uint32_t kOneAddress = 0x7F000003u;    // 127.0.0.3
constexpr auto kRoundBound = std::chrono::seconds(60);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tav-bench-proxy: %s\n", why.c_str());
  std::exit(1);
}

// 1 to 250 in the last byte, then the next: N addresses of a /16.
uint32_t Spread(uint32_t base, int i) {
  return base | static_cast<uint32_t>(i / 250) << 8 | static_cast<uint32_t>(i % 250 + 1);
}

// The PROXY version 2 header of a TCP over IPv4 connection from client to
// the server's port, as a load balancer writes it.
std::string ProxyV2(uint32_t client, uint16_t clientPort, int serverPort) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += '\x21';  // version 2, PROXY
  h += '\x11';  // TCP over IPv4
  h += std::string("\0\x0c", 2);
  const auto put32 = [&h](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>(v >> s & 0xff);
  };
  const auto put16 = [&h](uint32_t v) {
    h += static_cast<char>(v >> 8 & 0xff);
    h += static_cast<char>(v & 0xff);
  };
  put32(client);
  put32(0x7F000001u);
  put16(clientPort);
  put16(static_cast<uint32_t>(serverPort));
  return h;
}

int ConnectFrom(int port, uint32_t source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Round {
  int ok = 0;          // RES_AUTH_OK
  int answered = 0;    // any reply, or closed first
  int closed = 0;      // closed before any reply
  double seconds = 0;  // from the log-ins' sending to the last RES_AUTH_OK
};

// n connections, from source(i), each sending prefix(i) as soon as it is
// open, all open first; then each sends the log-in of member i at once, and
// the replies are read on this thread.
Round LoginsAtOnce(int port, int n, const std::function<uint32_t(int)>& source,
                   const std::function<std::string(int)>& prefix) {
  Round round;
  std::vector<int> fds(static_cast<size_t>(n), -1);
  for (int i = 0; i < n; ++i) {
    const int fd = ConnectFrom(port, source(i));
    if (fd < 0) Die("connect failed: " + std::string(strerror(errno)));
    fds[static_cast<size_t>(i)] = fd;
    // A load balancer writes its header as soon as it has connected.
    const std::string header = prefix(i);
    if (!header.empty() &&
        send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size()))
      Die("a header could not be sent");
  }
  std::vector<std::string> requests;
  for (int i = 0; i < n; ++i) {
    const Message login = bench::BenchRequest(REQ_AUTH, 0, {bench::SeededId('p', i), kPassword});
    requests.emplace_back(reinterpret_cast<const char*>(login.GetBytes()),
                          static_cast<size_t>(login.GetWireLength()));
  }
  std::vector<std::vector<unsigned char>> got(static_cast<size_t>(n));
  std::vector<bool> done(static_cast<size_t>(n), false);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string& r = requests[static_cast<size_t>(i)];
    if (send(fds[static_cast<size_t>(i)], r.data(), r.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(r.size()))
      Die("a log-in could not be sent");
  }
  Clock::time_point last = start;
  const auto bound = start + kRoundBound;
  while (round.answered < n && Clock::now() < bound) {
    std::vector<pollfd> waiting;
    std::vector<int> which;
    for (int i = 0; i < n; ++i)
      if (!done[static_cast<size_t>(i)]) {
        waiting.push_back({fds[static_cast<size_t>(i)], POLLIN, 0});
        which.push_back(i);
      }
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const auto i = static_cast<size_t>(which[k]);
      unsigned char bytes[256];
      const ssize_t r = recv(fds[i], bytes, sizeof bytes, 0);
      if (r <= 0) {
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        done[i] = true;  // closed before an answer
        ++round.answered;
        ++round.closed;
        continue;
      }
      got[i].insert(got[i].end(), bytes, bytes + r);
      if (got[i].size() < static_cast<size_t>(Message::kHeaderSize)) continue;
      const int length = Message::AnnouncedLength(got[i].data());
      if (length < 0) Die("a reply that cannot be a record");
      if (got[i].size() < static_cast<size_t>(length)) continue;
      Message reply;
      reply.Assign(got[i].data(), length);
      done[i] = true;
      ++round.answered;
      if (reply.GetCommand() == RES_AUTH_OK) {
        ++round.ok;
        last = Clock::now();
      }
    }
  }
  round.seconds = bench::Seconds(last - start);
  for (int fd : fds) close(fd);
  return round;
}

// The server has let the last round's connections go: its descriptors are
// back where they were (at most the bound).
void WaitForRelease(const ServerProcess& server, int baseline) {
  const auto bound = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < bound && server.OpenDescriptors() > baseline + 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// One log-in alone: from connected to RES_AUTH_OK, as the rounds count it.
double LoneLogin(int port, const std::string& id) {
  bench::LoopbackClient client;
  if (!client.Connect(port)) Die("cannot connect");
  const auto start = Clock::now();
  if (client.Login(id, kPassword, start + std::chrono::seconds(10)) != RES_AUTH_OK)
    Die("a lone log-in failed");
  return bench::Seconds(Clock::now() - start);
}

std::string Verdict(bool met) { return met ? " (met)" : " (NOT met)"; }

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string dbDir = flags.Text("db-dir", "");
  if (dbDir.empty()) flags.Fail("--db-dir is needed");
  const int members = std::max(1, std::min(1250, flags.Int("members", 1000)));
  const int oneAddress = std::max(1, std::min(members, flags.Int("one-address", 50)));
  const int rounds = std::max(1, flags.Int("rounds", 3));
  signal(SIGPIPE, SIG_IGN);
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(members + 100))
    Die("too few descriptors for " + std::to_string(members) + " members");
  bench::SeedMembers(dbDir, 'p', members, kPassword);

  ServerOptions options;
  options.binary = flags.Text("server", ServerProcess::BinaryPath());
  options.config = dbDir + "/tav.conf";
  options.stranger_limits = true;
  options.env = {"TAV_MAX_SESSIONS=" + std::to_string(members + 50),
                 "TAV_TRUSTED_PROXIES=127.0.0.2"};
  if (flags.Has("db-connections"))
    options.env.push_back("TAV_DB_CONNECTIONS=" + std::to_string(flags.Int("db-connections", 1)));
  const std::unique_ptr<ServerProcess> server = bench::StartServer(options);
  const int port = server->Port();
  std::printf("proxy benchmark: %d cores, %d log-ins at once, %d from one address, %d rounds\n",
              bench::UsableCores(), members, oneAddress, rounds);

  const int baseline = server->OpenDescriptors();
  std::vector<double> lone;
  for (int i = 0; i < 5; ++i) lone.push_back(LoneLogin(port, bench::SeededId('p', i)));
  WaitForRelease(*server, baseline);

  const auto direct = [](int i) { return Spread(0x7F010000u, i); };
  const auto viaProxy = [](int) { return kProxyAddress; };
  const auto noHeader = [](int) { return std::string(); };
  const auto header = [port](int i) {
    return ProxyV2(Spread(0x0A010000u, i), static_cast<uint16_t>(40000 + i), port);
  };
  std::vector<double> directTimes, proxyTimes, oneTimes;
  int oneIn = oneAddress;
  int directIn = members, proxyIn = members;
  size_t errorsShown = server->Errors().size();
  const pid_t pid = server->Pid();
  for (int r = 0; r < rounds; ++r) {
    const double cpu0 = bench::ProcessCpuSeconds(pid);
    const Round d = LoginsAtOnce(port, members, direct, noHeader);
    const double cpu1 = bench::ProcessCpuSeconds(pid);
    WaitForRelease(*server, baseline);
    const double cpu2 = bench::ProcessCpuSeconds(pid);
    const Round p = LoginsAtOnce(port, members, viaProxy, header);
    const double cpu3 = bench::ProcessCpuSeconds(pid);
    WaitForRelease(*server, baseline);
    const Round o = LoginsAtOnce(
        port, oneAddress, [](int) { return kOneAddress; }, noHeader);
    WaitForRelease(*server, baseline);
    std::printf(
        "  round %d: directly %d of %d in (%d closed unanswered), %.0f ms; through the proxy %d "
        "in (%d closed), %.0f ms; from one address %d of %d in (%d closed), %.0f ms\n",
        r + 1, d.ok, members, d.closed, d.seconds * 1e3, p.ok, p.closed, p.seconds * 1e3, o.ok,
        oneAddress, o.closed, o.seconds * 1e3);
    std::printf(
        "           server CPU %.1f ms a log-in directly (%.1f cores), %.1f ms through the proxy "
        "(%.1f cores)\n",
        (cpu1 - cpu0) * 1e3 / members, (cpu1 - cpu0) / std::max(1e-3, d.seconds),
        (cpu3 - cpu2) * 1e3 / members, (cpu3 - cpu2) / std::max(1e-3, p.seconds));
    std::fflush(stdout);
    // What the server said meanwhile: why any connection was closed.
    const std::string errors = server->Errors();
    if (errors.size() > errorsShown) {
      std::printf("           the server's standard error meanwhile:\n%s",
                  errors.substr(errorsShown).c_str());
      errorsShown = errors.size();
    }
    directIn = std::min(directIn, d.ok);
    proxyIn = std::min(proxyIn, p.ok);
    directTimes.push_back(d.seconds);
    proxyTimes.push_back(p.seconds);
    oneTimes.push_back(o.seconds);
    oneIn = std::min(oneIn, o.ok);
  }
  bench::CheckRunning(*server);

  const double d50 = bench::Median(directTimes), p50 = bench::Median(proxyTimes);
  const double o50 = bench::Median(oneTimes), lone50 = bench::Median(lone);
  const std::string n = std::to_string(members);
  std::vector<bench::Row> rows = {
      {n + " log-ins at once through the trusted proxy (median)", bench::Format(p50 * 1e3, "ms"),
       bench::Format(d50 * 1e3, "ms"), bench::Ratio(p50, d50),
       "<= 1.2x directly from " + n + " addresses, all in" +
           Verdict(p50 <= 1.2 * d50 && proxyIn == members && directIn == members)},
      {std::to_string(oneAddress) + " log-ins at once from one address, to the last",
       bench::Format(o50 * 1e3, "ms"), bench::Format(lone50 * 1e3, "ms"), bench::Ratio(o50, lone50),
       "all in, in every round" + Verdict(oneIn == oneAddress) + "; beside one log-in alone"},
  };
  if (proxyIn < members || directIn < members)
    std::printf(
        "in the worst round %d of %d got in through the proxy and %d directly: a log-in that "
        "finds no password check free within login_timeout gets no answer\n",
        proxyIn, members, directIn);
  bench::PrintLoad(loadAtStart);
  bench::PrintTable("log-in through a proxy and from one address", rows);
  return 0;
}
