// tav-bench-capacity: how the server's cost grows with the members it holds.
// For each size N it seeds N members with 20 friends each, starts its own
// tav-server with max_sessions for them, logs all N in (a bounded number of
// log-ins in flight) and keeps them connected; then for a timed phase 1 % of
// them send a chat line a second to a friend while the rest sit idle, and
// probers measure relay latency (a chat every 10 ms from one probe member to
// another) and friend-list latency (a request every 50 ms). Every figure is
// printed beside the same figure at N = 10 from the same run.
//
// Then the database path: the friend-list rate of 100 clients, each with one
// request in flight, with db_connections = 1 and = 4, beside 1 and 4 bare
// MySQL++ connections running the same statement back to back.
//
// The client side is one thread on epoll. Every wait is bounded in time.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mysql++/mysql++.h>

#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "db/database_connection.h"
#include "db/database_settings.h"
#include "db/member_store.h"
#include "db/password_hash.h"
#include "protocol/command_codes.h"

namespace {

using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-capacity --db-dir DIR --work DIR [options]\n"
    "\n"
    "  --server BIN        the tav-server to start for each size (default: this\n"
    "                      build's)\n"
    "  --db-dir DIR        a running private database (scripts/private-db.sh):\n"
    "                      DIR/admin.conf seeds it, DIR/tav.conf is the server's\n"
    "  --work DIR          scratch files (the console-write probe)\n"
    "  --sizes LIST        members held at once (default 10,1000,10000)\n"
    "  --seconds S         length of the chat phase (default 30)\n"
    "  --list-clients N    clients of the friend-list rate phase (default 100)\n"
    "  --list-seconds S    length of each friend-list rate run (default 6)\n";

constexpr int kFriends = 20;
constexpr int kProbers = 3;  // relay sender, relay receiver, friend-list prober
const std::string kPassword = "capacity-bench";
constexpr auto kRelayProbeEvery = std::chrono::milliseconds(10);
constexpr auto kListProbeEvery = std::chrono::milliseconds(50);

[[noreturn]] void Die(const std::string& problem) {
  std::fprintf(stderr, "tav-bench-capacity: %s\n", problem.c_str());
  std::exit(1);
}

// Three characters of [0-9A-Za-z]: 238,328 session ids.
std::string IdOf(int i) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id(3, '0');
  for (int k = 2; k >= 0; --k) {
    id[static_cast<size_t>(k)] = digits[i % 62];
    i /= 62;
  }
  return id;
}

Clock::duration Of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- the machine's limits ----------------------------------------------------

long ReadLong(const char* path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

// Raises this process's descriptor limit to the hard one and prints the
// limits that bound the largest size: descriptors (client and server),
// threads (two per server connection) and process ids (threads take them).
void CheckLimits(int largest) {
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t softBefore = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  const long threadsMax = ReadLong("/proc/sys/kernel/threads-max");
  const long pidMax = ReadLong("/proc/sys/kernel/pid_max");
  const long clientNeed = largest + kProbers + 200;
  const long serverNeed = largest + kProbers + 200;  // it warns below two per seat
  const long threadNeed = 2L * (largest + kProbers) + 100;
  std::printf(
      "limits: descriptors %llu soft (was %llu), %llu hard; client side needs %ld, the "
      "server %ld\n",
      static_cast<unsigned long long>(files.rlim_cur), static_cast<unsigned long long>(softBefore),
      static_cast<unsigned long long>(files.rlim_max), clientNeed, serverNeed);
  std::printf("        threads-max %ld, pid_max %ld; the server needs %ld threads\n", threadsMax,
              pidMax, threadNeed);
  if (files.rlim_cur < static_cast<rlim_t>(std::max(clientNeed, serverNeed)))
    Die("raise the hard descriptor limit (ulimit -Hn " + std::to_string(2 * serverNeed) +
        " as root) for --sizes up to " + std::to_string(largest));
  if (threadsMax < threadNeed || pidMax < threadNeed + 2000)
    Die("raise kernel.threads-max and kernel.pid_max (sysctl) above " +
        std::to_string(threadNeed + 2000));
}

// ---- the database --------------------------------------------------------------

DatabaseSettings LoadOrDie(const std::string& path) {
  DatabaseSettings settings;
  std::string error;
  if (!LoadSettingsFile(path, settings, error)) Die(error);
  return settings;
}

// Members 0..count-1 and the probers, all with one password.
void SeedMembers(mysqlpp::Connection& admin, int count, const std::string& hash) {
  admin.query("delete from tavu_member").execute();
  const int total = count + kProbers;
  for (int first = 0; first < total; first += 2000) {
    mysqlpp::Query query = admin.query();
    query << "insert into tavu_member (id, pass) values ";
    for (int i = first; i < std::min(total, first + 2000); ++i)
      query << (i > first ? ", (" : "(") << mysqlpp::quote << IdOf(i) << ", " << mysqlpp::quote
            << hash << ")";
    query.execute();
  }
}

// Member i's friends are the kFriends members after it, counting round the
// first n; the friend-list prober's are members 0..kFriends-1. With fewer
// than kFriends others to count, each member has all the others, once: a
// friend row is keyed by the pair.
void SeedFriends(mysqlpp::Connection& admin, int n, int proberIndex) {
  admin.query("delete from tavu_flist").execute();
  std::vector<std::pair<int, int>> rows;
  const int each = std::min(kFriends, n - 1);
  for (int i = 0; i < n; ++i)
    for (int k = 1; k <= each; ++k) rows.emplace_back(i, (i + k) % n);
  for (int k = 0; k < std::min(kFriends, n); ++k) rows.emplace_back(proberIndex, k);
  for (size_t first = 0; first < rows.size(); first += 5000) {
    mysqlpp::Query query = admin.query();
    query << "insert into tavu_flist (id, FID, GROUP_NAME) values ";
    for (size_t r = first; r < std::min(rows.size(), first + 5000); ++r)
      query << (r > first ? ", (" : "(") << mysqlpp::quote << IdOf(rows[r].first) << ", "
            << mysqlpp::quote << IdOf(rows[r].second) << ", 'g')";
    query.execute();
  }
}

// ---- the server under test ---------------------------------------------------------

struct ProcSample {
  long residentKiB = -1;
  int threads = -1;
  int descriptors = -1;
  double cpuSeconds = 0;
};

ProcSample Sample(pid_t pid) {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) s.residentKiB = std::atol(line.c_str() + 6);
    if (line.compare(0, 8, "Threads:") == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    s.descriptors = 0;
    while (const dirent* entry = readdir(fds))
      if (entry->d_name[0] != '.') ++s.descriptors;
    closedir(fds);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int k = 3; fields >> field; ++k) {
      if (k == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (k == 15) {
        stime = std::strtoull(field.c_str(), nullptr, 10);
        break;
      }
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return s;
}

// The server for one size: max_sessions for its members, db_connections
// as the phase wants.
std::unique_ptr<ServerProcess> StartServer(ServerOptions options, int maxSessions,
                                           int dbConnections) {
  options.env.push_back("TAV_MAX_SESSIONS=" + std::to_string(maxSessions));
  options.env.push_back("TAV_DB_CONNECTIONS=" + std::to_string(dbConnections));
  return bench::StartServer(options);
}

// ---- the client side: many connections on one epoll --------------------------------

struct Connection {
  int fd = -1;
  int member = 0;
  std::vector<unsigned char> in = std::vector<unsigned char>(4096);
  size_t have = 0;
  bool loggedIn = false;
};

class Clients {
 public:
  Clients() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) Die("epoll_create1 failed");
  }
  ~Clients() {
    CloseAll();
    close(epoll_);
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // A new connection to the server; its index.
  int Open(int port, int member) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
    const timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Die(std::string("connect: ") + std::strerror(errno));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    connections_.push_back(Connection());
    connections_.back().fd = fd;
    connections_.back().member = member;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(connections_.size() - 1);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) Die("epoll_ctl failed");
    return static_cast<int>(connections_.size() - 1);
  }

  Connection& operator[](int i) { return connections_[static_cast<size_t>(i)]; }
  int Size() const { return static_cast<int>(connections_.size()); }

  // The whole 100-byte record, zeros after the message included: the server
  // takes each receive of up to a record as one request, so two shorter
  // messages sent back to back could reach it as one and the second be lost.
  void Send(int i, const Message& message) {
    const ssize_t n = send(connections_[static_cast<size_t>(i)].fd, message.GetBytes(),
                           Message::kRecordSize, MSG_NOSIGNAL);
    if (n != Message::kRecordSize) Die("a send did not go out whole");
  }

  // Waits up to the deadline for input and hands each whole message to
  // handle(index, message); false when the wait ran out with nothing.
  template <typename Handler>
  bool Poll(Clock::time_point deadline, Handler handle) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout = static_cast<int>(std::max<long long>(0, left.count()));
    epoll_event events[256];
    const int n = epoll_wait(epoll_, events, 256, timeout);
    if (n < 0 && errno != EINTR) Die("epoll_wait failed");
    for (int e = 0; e < n; ++e) {
      const int i = static_cast<int>(events[e].data.u32);
      Connection& c = connections_[static_cast<size_t>(i)];
      for (;;) {
        const ssize_t got = recv(c.fd, c.in.data() + c.have, c.in.size() - c.have, 0);
        if (got == 0) Die("the server closed the connection of member " + IdOf(c.member));
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          Die(std::string("recv: ") + std::strerror(errno));
        }
        c.have += static_cast<size_t>(got);
        Message message;
        while (Complete(c, message)) handle(i, message);
      }
    }
    return n > 0;
  }

  void CloseAll() {
    for (Connection& c : connections_)
      if (c.fd >= 0) close(c.fd);
    connections_.clear();
  }

 private:
  static bool Complete(Connection& c, Message& out) {
    if (c.have < static_cast<size_t>(Message::kHeaderSize)) return false;
    const unsigned char* p = c.in.data();
    const int length = Message::AnnouncedLength(p);
    if (length < 0) Die("a header that cannot be a record");
    if (c.have < static_cast<size_t>(length)) return false;
    out.Assign(p, length);
    std::memmove(c.in.data(), p + length, c.have - static_cast<size_t>(length));
    c.have -= static_cast<size_t>(length);
    return true;
  }

  int epoll_;
  std::vector<Connection> connections_;
};

// Opens a connection per member in [first, first + count) and logs each in,
// with at most inFlight log-ins waiting at once. Seconds from the first
// connect to the last RES_AUTH_OK.
// Seconds that n verifications of hash take spread over the cores, in
// threads of this process: the floor of a log-in phase. At most 8 a core are
// run and the time scaled to n.
double VerificationsOverCores(const std::string& hash, int n) {
  const int cores = bench::UsableCores();
  const int run = std::min(n, 8 * cores);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < cores; ++t)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < run) VerifyPasswordHash(hash, kPassword.c_str());
    });
  for (std::thread& t : threads) t.join();
  return bench::Seconds(Clock::now() - start) * n / run;
}

double LogIn(Clients& clients, int port, int first, int count, int inFlight) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(60) + std::chrono::milliseconds(20) * count;
  int opened = 0, done = 0, waiting = 0;
  while (done < count) {
    while (opened < count && waiting < inFlight) {
      const int i = clients.Open(port, first + opened);
      clients.Send(i, bench::BenchRequest(REQ_AUTH, 0, {IdOf(first + opened), kPassword}));
      ++opened;
      ++waiting;
    }
    if (Clock::now() > deadline)
      Die("log-ins did not finish in time: " + std::to_string(done) + " of " +
          std::to_string(count));
    clients.Poll(Clock::now() + std::chrono::milliseconds(200), [&](int i, const Message& m) {
      if (m.GetCommand() != RES_AUTH_OK)
        Die("member " + IdOf(clients[i].member) + " got no RES_AUTH_OK");
      clients[i].loggedIn = true;
      ++done;
      --waiting;
    });
  }
  return bench::Seconds(Clock::now() - start);
}

// ---- one size -----------------------------------------------------------------

struct SizeFigures {
  int n = 0;
  double residentPerConnectionKiB = 0;
  int threads = 0;
  int descriptors = 0;
  double loginSeconds = 0;
  double loginFloorSeconds = 0;
  std::vector<double> relayMicros;       // every line relayed
  std::vector<double> backgroundMicros;  // those of the 1 % (to idle members)
  std::vector<double> listMicros;
  long relayed = 0;
  long unreached = 0;
  long lost = 0;
  double cpuPerRelayMicros = 0;
  double consoleLinesPerRelay = 0;
  double consoleMicrosPerRelay = 0;
};

std::string TextOf(const Message& m, int field) {
  char bytes[Message::kDataSize + 1];
  if (m.GetField(field, bytes) != 1) return std::string();
  return std::string(bytes, static_cast<size_t>(m.GetFieldLength(field)));
}

// The CPU one console line costs the server: the same number of write calls
// of the same length to a file beside its log, one line each.
double ConsoleWriteMicros(const std::string& dir, size_t lineBytes) {
  const std::string path = dir + "/console-probe.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::string line(std::max<size_t>(lineBytes, 2) - 1, 'x');
  const std::string text = line + "\n";
  constexpr int kWrites = 50000;
  timespec a, b;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int k = 0; k < kWrites; ++k)
    if (write(fd, text.data(), text.size()) < 0) break;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  close(fd);
  unlink(path.c_str());
  const double seconds = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  return seconds * 1e6 / kWrites;
}

// The lines in the first length bytes of text; their bytes in *bytes.
size_t CountLines(const std::string& text, size_t length, size_t* bytes) {
  *bytes = std::min(length, text.size());
  return static_cast<size_t>(std::count(text.begin(), text.begin() + *bytes, '\n'));
}

SizeFigures RunSize(const ServerOptions& serverOptions, const std::string& work,
                    mysqlpp::Connection& admin, int n, double seconds, const std::string& hash) {
  SizeFigures f;
  f.n = n;
  const int proberFirst = n;  // the probers' member indexes: n, n + 1, n + 2
  SeedFriends(admin, n, proberFirst + 2);

  const std::unique_ptr<ServerProcess> server = StartServer(serverOptions, n + kProbers, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcSample idle = Sample(server->Pid());

  Clients clients;
  const int cores = bench::UsableCores();
  f.loginSeconds = LogIn(clients, server->Port(), 0, n, 4 * cores);
  f.loginFloorSeconds = VerificationsOverCores(hash, n);
  LogIn(clients, server->Port(), proberFirst, kProbers, kProbers);
  const int relayFrom = n, lister = n + 2;  // connection indexes; n + 1 receives
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcSample held = Sample(server->Pid());
  f.residentPerConnectionKiB =
      static_cast<double>(held.residentKiB - idle.residentKiB) / (n + kProbers);
  f.threads = held.threads;
  f.descriptors = held.descriptors;

  // The chat phase. Background line k goes at start + k / senders seconds,
  // from sender k % senders to one of its friends.
  const int senders = std::max(1, n / 100);
  const auto period = Of(1.0 / senders);
  struct Sent {
    Clock::time_point at;
    bool background;
  };
  std::map<long, Sent> sentAt;  // by the number in the text
  long nextSeq = 0;
  const auto start = Clock::now();
  const auto end = start + Of(seconds);
  long background = 0, relayProbes = 0;
  Clock::time_point listSentAt{};
  bool listWaiting = false;
  Clock::time_point nextList = start;
  const size_t logStart = server->OutputSize();
  const ProcSample before = Sample(server->Pid());

  const auto chat = [&](int from, int toMember, bool isBackground) {
    const long seq = nextSeq++;
    const std::string text = "c" + std::to_string(seq);
    const Message request =
        bench::BenchRequest(REQ_CHAT, 1, {IdOf(toMember), std::string(1, '\1'), text});
    sentAt[seq] = Sent{Clock::now(), isBackground};
    clients.Send(from, request);
  };
  const auto handle = [&](int i, const Message& m) {
    const auto now = Clock::now();
    if (m.GetCommand() == MSG_TALK) {
      const std::string text = TextOf(m, 2);
      const auto found = sentAt.find(std::strtol(text.c_str() + 1, nullptr, 10));
      if (text.size() < 2 || found == sentAt.end()) Die("a talk message that nobody sent");
      f.relayMicros.push_back(bench::Micros(now - found->second.at));
      if (found->second.background) f.backgroundMicros.push_back(f.relayMicros.back());
      sentAt.erase(found);
      ++f.relayed;
    } else if (m.GetCommand() == RES_ECHO) {
      if (m.GetFieldCount() != 1) ++f.unreached;
    } else if (m.GetCommand() == RES_FRIENDS && i == lister) {
      f.listMicros.push_back(bench::Micros(now - listSentAt));
      listWaiting = false;
    } else {
      std::string hex;
      char pair[4];
      for (int k = 0; k < m.GetWireLength(); ++k) {
        std::snprintf(pair, sizeof pair, "%02X ", m.GetBytes()[k]);
        hex += pair;
      }
      Die("unexpected message at member " + IdOf(clients[i].member) + ": " + hex);
    }
  };
  while (Clock::now() < end) {
    const auto now = Clock::now();
    while (start + period * background <= now && start + period * background < end) {
      const int sender = static_cast<int>(background % senders) * (n / senders);
      const int to =
          (sender + 1 + static_cast<int>(background / senders) % std::min(kFriends, n - 1)) % n;
      chat(sender, to, true);
      ++background;
    }
    while (start + kRelayProbeEvery * relayProbes <= now) {
      chat(relayFrom, proberFirst + 1, false);
      ++relayProbes;
    }
    if (!listWaiting && now >= nextList) {
      listSentAt = Clock::now();
      clients.Send(lister, bench::BenchRequest(REQ_INFO, 0));
      listWaiting = true;
      nextList += kListProbeEvery;
    }
    Clock::time_point wake =
        std::min({start + period * background, start + kRelayProbeEvery * relayProbes, end});
    if (!listWaiting) wake = std::min(wake, nextList);
    clients.Poll(wake, handle);
  }
  const auto drainEnd = Clock::now() + std::chrono::seconds(5);
  while ((!sentAt.empty() || listWaiting) && Clock::now() < drainEnd)
    clients.Poll(drainEnd, handle);
  const ProcSample after = Sample(server->Pid());
  const size_t logEnd = server->OutputSize();
  if (!sentAt.empty()) {
    int background = 0;
    for (const auto& entry : sentAt) background += entry.second.background ? 1 : 0;
    std::fprintf(stderr, "N=%d: %zu chat lines (%d of the 1 %%) got no talk message within 5 s\n",
                 n, sentAt.size(), background);
    f.lost = static_cast<long>(sentAt.size());
  }

  f.cpuPerRelayMicros = (after.cpuSeconds - before.cpuSeconds) * 1e6 / std::max<long>(1, f.relayed);
  size_t consoleBytes = 0;
  const size_t consoleLines =
      CountLines(server->OutputSince(logStart), logEnd - logStart, &consoleBytes);
  f.consoleLinesPerRelay = static_cast<double>(consoleLines) / std::max<long>(1, f.relayed);
  f.consoleMicrosPerRelay =
      f.consoleLinesPerRelay *
      ConsoleWriteMicros(work, consoleLines ? consoleBytes / consoleLines : 20);
  bench::CheckRunning(*server);
  server->Stop();
  clients.CloseAll();
  return f;
}

// ---- the friend-list rate -----------------------------------------------------------

void SelectList(mysqlpp::Connection& connection, const std::string& id) {
  mysqlpp::Query query = connection.query();
  query << "select FID, GROUP_NAME from tavu_flist where id = " << mysqlpp::quote << id;
  const mysqlpp::StoreQueryResult result = query.store();
  size_t bytes = 0;
  for (const mysqlpp::Row& row : result) {
    const std::string fid(row[0].data(), row[0].length());
    const std::string group(row[1].is_null() ? "" : std::string(row[1].data(), row[1].length()));
    bytes += fid.size() + group.size();
  }
  if (bytes == 0) Die("an empty friend list in the bare loop");
}

// `threads` bare connections, each running the statement back to back for
// the ids in turn; statements per second, all together.
double BareRate(const DatabaseSettings& settings, int threads, int members, double seconds) {
  std::vector<std::unique_ptr<mysqlpp::Connection>> connections;
  for (int t = 0; t < threads; ++t) {
    connections.push_back(std::make_unique<mysqlpp::Connection>(true));
    OpenDatabaseConnection(*connections.back(), settings);
    SelectList(*connections.back(), IdOf(0));
  }
  std::atomic<long> total{0};
  bench::StartBarrier barrier(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      barrier.ArriveAndWait();
      const auto end = barrier.Released() + Of(seconds);
      long count = 0;
      for (int k = t; Clock::now() < end && count < 50000000; k += threads, ++count)
        SelectList(*connections[static_cast<size_t>(t)], IdOf(k % members));
      total += count;
    });
  }
  for (std::thread& t : running) t.join();
  return total / seconds;
}

// Lists per second from `count` logged-in clients, each asking again as
// soon as its answer is in.
double ServerListRate(Clients& clients, int count, double seconds) {
  long answered = 0;
  const auto handle = [&](int i, const Message& m) {
    if (m.GetCommand() != RES_FRIENDS) Die("a friend-list request got another reply");
    ++answered;
    clients.Send(i, bench::BenchRequest(REQ_INFO, 0));
  };
  // Warm up, then count.
  for (int i = 0; i < count; ++i) clients.Send(i, bench::BenchRequest(REQ_INFO, 0));
  const auto warm = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < warm) clients.Poll(warm, handle);
  const long before = answered;
  const auto start = Clock::now();
  const auto end = start + Of(seconds);
  while (Clock::now() < end) clients.Poll(end, handle);
  const double rate = (answered - before) / bench::Seconds(Clock::now() - start);
  // Take in the answers still coming, so the connections end quiet.
  long outstanding = count;
  const auto drain = Clock::now() + std::chrono::seconds(5);
  while (outstanding > 0 && Clock::now() < drain)
    clients.Poll(drain, [&](int, const Message&) { --outstanding; });
  return rate;
}

std::string Us(double micros) { return bench::Format(micros, "us", 0); }

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string dbDir = flags.Text("db-dir", "");
  const std::string work = flags.Text("work", "");
  if (dbDir.empty() || work.empty()) flags.Fail("--db-dir and --work are needed");
  ServerOptions serverOptions;
  serverOptions.binary = flags.Text("server", ServerProcess::BinaryPath());
  serverOptions.config = dbDir + "/tav.conf";
  std::vector<int> sizes;
  {
    std::istringstream list(flags.Text("sizes", "10,1000,10000"));
    std::string item;
    while (std::getline(list, item, ','))
      if (!item.empty()) sizes.push_back(std::atoi(item.c_str()));
  }
  if (sizes.empty() || *std::min_element(sizes.begin(), sizes.end()) < 2) flags.Fail("bad --sizes");
  if (sizes.front() != 10) sizes.insert(sizes.begin(), 10);  // the reference size
  const double seconds = flags.Real("seconds", 30);
  const int listClients = flags.Int("list-clients", 100);
  const double listSeconds = flags.Real("list-seconds", 6);
  const int largest = std::max(*std::max_element(sizes.begin(), sizes.end()), listClients);
  signal(SIGPIPE, SIG_IGN);

  std::printf("capacity benchmark: %d cores, sizes", bench::UsableCores());
  for (int n : sizes) std::printf(" %d", n);
  std::printf(", %d friends each, %.0f s of chat a size\n", kFriends, seconds);
  CheckLimits(largest);

  if (!InitPasswordHashing()) Die("sodium_init failed");
  std::string hash;
  if (!HashPassword(kPassword, false, hash)) Die("hashing failed");
  // One log-in's verification, as the server does it, on one core.
  std::vector<double> verifies;
  for (int k = 0; k < 15; ++k) {
    const auto a = Clock::now();
    VerifyPasswordHash(hash, kPassword.c_str());
    verifies.push_back(bench::Seconds(Clock::now() - a));
  }
  const double verifySeconds = bench::Median(verifies);
  const DatabaseSettings adminSettings = LoadOrDie(dbDir + "/admin.conf");
  const DatabaseSettings serverSettings = LoadOrDie(dbDir + "/tav.conf");
  mysqlpp::Connection admin(true);
  std::vector<SizeFigures> figures;
  try {
    OpenDatabaseConnection(admin, adminSettings);
    SeedMembers(admin, largest, hash);
    for (int n : sizes) {
      std::printf("N = %d ...\n", n);
      std::fflush(stdout);
      figures.push_back(RunSize(serverOptions, work, admin, n, seconds, hash));
    }
  } catch (const mysqlpp::Exception& e) {
    Die(std::string("database: ") + e.what());
  }

  // The friend-list rate, 1 and 4 connections, beside as many bare ones
  // (the better of a run before and one after the server's).
  struct ListRates {
    int connections;
    double bare;
    double server;
  };
  std::vector<ListRates> listRates;
  try {
    SeedFriends(admin, listClients, listClients + 2);
    for (int connections : {1, 4}) {
      const double bareBefore = BareRate(serverSettings, connections, listClients, listSeconds);
      double server = 0;
      {
        const std::unique_ptr<ServerProcess> listServer =
            StartServer(serverOptions, listClients + kProbers, connections);
        Clients clients;
        LogIn(clients, listServer->Port(), 0, listClients, 2 * bench::UsableCores());
        server = ServerListRate(clients, listClients, listSeconds);
        bench::CheckRunning(*listServer);
        listServer->Stop();
      }
      const double bareAfter = BareRate(serverSettings, connections, listClients, listSeconds);
      listRates.push_back({connections, std::max(bareBefore, bareAfter), server});
    }
  } catch (const mysqlpp::Exception& e) {
    Die(std::string("database: ") + e.what());
  }

  bench::PrintLoad(loadAtStart);
  std::printf("one password verification: %.1f ms on one core\n", verifySeconds * 1e3);
  const SizeFigures& ref = figures.front();
  for (const SizeFigures& f : figures) {
    const bool isRef = &f == &ref;
    const auto beside = [&](double value, double refValue) {
      return isRef ? std::string("-") : bench::Ratio(value, refValue);
    };
    const double p99 = bench::Quantile(f.relayMicros, 0.99);
    const double refP99 = bench::Quantile(ref.relayMicros, 0.99);
    std::vector<bench::Row> rows = {
        {"resident memory per connection", bench::Format(f.residentPerConnectionKiB, "KiB", 1),
         bench::Format(ref.residentPerConnectionKiB, "KiB", 1),
         beside(f.residentPerConnectionKiB, ref.residentPerConnectionKiB),
         std::string("< 64 KiB: ") + (f.residentPerConnectionKiB < 64 ? "met" : "MISSED")},
        {"server threads", std::to_string(f.threads), std::to_string(ref.threads),
         beside(f.threads, ref.threads), ""},
        {"server descriptors", std::to_string(f.descriptors), std::to_string(ref.descriptors),
         beside(f.descriptors, ref.descriptors), ""},
        {"all logged in", bench::Format(f.loginSeconds, "s", 2),
         bench::Format(f.loginFloorSeconds, "s", 2),
         bench::Ratio(f.loginSeconds, f.loginFloorSeconds),
         std::string("floor: N verifications over the cores, here; <= 1.2x: ") +
             (f.loginSeconds <= 1.2 * f.loginFloorSeconds ? "met" : "MISSED")},
        {"relay p50", Us(bench::Median(f.relayMicros)), Us(bench::Median(ref.relayMicros)),
         beside(bench::Median(f.relayMicros), bench::Median(ref.relayMicros)), ""},
        {"relay p99", Us(p99), Us(refP99), beside(p99, refP99),
         isRef ? "" : std::string("<= 2x of N = 10: ") + (p99 <= 2 * refP99 ? "met" : "MISSED")},
        {"relay p99.9", Us(bench::Quantile(f.relayMicros, 0.999)),
         Us(bench::Quantile(ref.relayMicros, 0.999)),
         beside(bench::Quantile(f.relayMicros, 0.999), bench::Quantile(ref.relayMicros, 0.999)),
         ""},
        {"  relay p50, lines of the 1 % to idle members", Us(bench::Median(f.backgroundMicros)),
         Us(bench::Median(ref.backgroundMicros)),
         beside(bench::Median(f.backgroundMicros), bench::Median(ref.backgroundMicros)), ""},
        {"  relay p99, lines of the 1 % to idle members",
         Us(bench::Quantile(f.backgroundMicros, 0.99)),
         Us(bench::Quantile(ref.backgroundMicros, 0.99)),
         beside(bench::Quantile(f.backgroundMicros, 0.99),
                bench::Quantile(ref.backgroundMicros, 0.99)),
         ""},
        {"friend list p50", Us(bench::Median(f.listMicros)), Us(bench::Median(ref.listMicros)),
         beside(bench::Median(f.listMicros), bench::Median(ref.listMicros)), ""},
        {"friend list p99", Us(bench::Quantile(f.listMicros, 0.99)),
         Us(bench::Quantile(ref.listMicros, 0.99)),
         beside(bench::Quantile(f.listMicros, 0.99), bench::Quantile(ref.listMicros, 0.99)), ""},
        {"server CPU per relayed line", Us(f.cpuPerRelayMicros), Us(ref.cpuPerRelayMicros),
         beside(f.cpuPerRelayMicros, ref.cpuPerRelayMicros),
         "(" + std::to_string(f.relayed) + " relayed, " + std::to_string(f.unreached) +
             " unreached, " + std::to_string(f.lost) + " lost; includes the list prober)"},
        {"  console lines per relayed line", bench::Format(f.consoleLinesPerRelay, "", 1), "-", "-",
         ""},
        {"  console writes' CPU per relayed line", Us(f.consoleMicrosPerRelay),
         Us(f.cpuPerRelayMicros), bench::Ratio(f.consoleMicrosPerRelay, f.cpuPerRelayMicros),
         "(share of the relay's CPU; a fifth or less is the aim)"},
    };
    bench::PrintTable(
        "N = " + std::to_string(f.n) + (isRef ? " (the reference)" : " beside N = 10"), rows);
  }
  std::vector<bench::Row> listRows;
  for (const ListRates& r : listRates)
    listRows.push_back(
        {"friend lists, " + std::to_string(listClients) +
             " clients, db_connections = " + std::to_string(r.connections),
         bench::Format(r.server, "/s", 0), bench::Format(r.bare, "/s", 0),
         bench::Ratio(r.server, r.bare),
         "floor: " + std::to_string(r.connections) +
             " bare connection(s); >= 0.9x: " + (r.server >= 0.9 * r.bare ? "met" : "MISSED")});
  bench::PrintTable("database path", listRows);
  return 0;
}
