// tav-bench-tls: what the TLS port costs a chat line.
//
// In one run, in turns so that the machine's load falls on all alike:
//   tls pair    A and B both on the TLS port: REQ_CHAT from A, MSG_TALK at
//               B, RES_ECHO back to A, each through a pump thread
//   plain pair  the same between two members on the plain port
//   floor       a bare relay in this process copying 100-byte blocks from
//               one socket to another, blocking calls on one thread
//
//   latency     one message in flight: A's send to B's arrival
//   throughput  closed loop, --window messages in flight: B's arrivals a second
//   server CPU  the server's user+system time over the throughput runs,
//               per line delivered (from /proc/PID/stat); the TLS pair's
//               less the plain pair's is what TLS costs a line
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/bare_relay.h"
#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "protocol/command_codes.h"
#include "tests/harness/test_certificates.h"

namespace {

using bench::Clock;

// main passes this text to bench::Flags and repeats the defaults in its own calls (b, 3000, 3, 16,
// 3), so a default has to change in both places.
const char kUsage[] =
    "usage: tav-bench-tls --config FILE --password-file FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start, with a TLS port beside the plain\n"
    "                      one (a certificate for localhost from an authority made\n"
    "                      here); default: this build's\n"
    "  --config FILE       its settings with the database\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00..P03: P00 to P01 plain, P02 to P03 TLS (default b)\n"
    "  --messages N        messages per latency figure (default 3000)\n"
    "  --seconds S         length of each throughput figure (default 3)\n"
    "  --window N          messages in flight for throughput (default 16)\n"
    "  --rounds N          turns of the three (default 3)\n";

// Messages here always fill a whole record. The plain and TLS links would find a shorter one by
// its header, but on the floor Arrive cuts the stream every kMessageSize bytes, and one odd length
// would shift every later message.
constexpr int kMessageSize = Message::kRecordSize;
// This holds only for three-character ids, such as b01 from the default prefix. Stamp writes at
// this offset in the request and Arrive reads at the same offset in what B receives, so REQ_CHAT
// and MSG_TALK must both carry the text here.
constexpr int kTextOffset = Message::kDataOffset + 3 + 1;  // after a 3-byte id and its byte
constexpr int kTextSize = Message::kDataSize - 3 - 1;

// Every failed check ends the process with status 1 before the table is printed, so no figures
// come from a run that lost, reordered or misread a message.
[[noreturn]] void Die(const std::string& problem) {
  std::fprintf(stderr, "tav-bench-tls: %s\n", problem.c_str());
  std::exit(1);
}

// One blocking connection, plain or TLS, read as whole messages. Every read
// is bounded (SO_RCVTIMEO and the deadline).
class Link {
 public:
  Link() = default;
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the close
  // here is needed. A Link that never connected has neither and is destroyed without effect.
  ~Link() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  // A copy would free the same SSL and close the same descriptor twice. Pair therefore points at
  // links instead of holding them.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Call once per Link. A null tls gives a plain connection; otherwise the handshake is finished
  // before this returns, so its cost stays out of the figures.
  void Connect(int port, SSL_CTX* tls) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Die("cannot connect to port " + std::to_string(port));
    const int on = 1;
    // Without this, Nagle's algorithm could hold back a small message until earlier data is
    // acknowledged, and the latency would measure that wait.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Set before the handshake, so that a server which accepts the connection but stays silent
    // ends SSL_connect too after 5 s.
    timeval limit = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    // The host name must be set before SSL_connect: the certificate is then checked for localhost
    // as well as for its authority. The connection itself goes to the loopback address, so nothing
    // else ties it to that name.
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_set1_host(ssl_, "localhost") != 1 ||
        SSL_connect(ssl_) != 1)
      Die("TLS handshake failed: " +
          std::string(X509_verify_cert_error_string(ssl_ ? SSL_get_verify_result(ssl_) : 0)));
  }
  int Fd() const { return fd_; }

  void SendBytes(const unsigned char* bytes, int length) {
    if (ssl_ != nullptr) {
      // On a blocking socket, with partial writes left off, SSL_write returns the full length or a
      // failure, so no loop is needed.
      if (SSL_write(ssl_, bytes, length) != length) Die("a TLS send failed");
      return;
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send that Die can report,
    // where SIGPIPE would kill the process silently.
    if (send(fd_, bytes, length, MSG_NOSIGNAL) != length) Die("a send failed");
  }
  void Send(const Message& m) { SendBytes(m.GetBytes(), m.GetWireLength()); }

  // Exactly n bytes.
  void ReadExactly(unsigned char* out, size_t n) {
    while (end_ - begin_ < n) Fill();
    // Bytes after the first n stay in the buffer for the next call. n must not exceed the 64 KiB
    // buffer.
    std::memcpy(out, buffer_ + begin_, n);
    begin_ += n;
  }
  // The next whole message.
  Message Read() {
    while (end_ - begin_ < static_cast<size_t>(Message::kHeaderSize)) Fill();
    const unsigned char* header = buffer_ + begin_;
    // The length counts from the start of the header, so the second wait below covers header and
    // body together. A negative value means the stream is no longer at a message boundary, and
    // there is no way to find the next one.
    const int length = Message::AnnouncedLength(header);
    if (length < 0) Die("a header that is no record");
    while (end_ - begin_ < static_cast<size_t>(length)) Fill();
    Message m;
    m.Assign(buffer_ + begin_, length);
    begin_ += static_cast<size_t>(length);
    return m;
  }

 private:
  // Adds at least one byte after end_ or ends the run. One call may bring part of a message or
  // many at once, which is why the readers loop on end_ - begin_.
  void Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    // The space behind end_ is used up, so the unread rest moves to the front. With begin_ at
    // 65,500 and end_ at 65,536, the 36 bytes left go to offset 0 and 65,500 bytes become free.
    // The regions can overlap, hence memmove.
    if (end_ == sizeof buffer_) {
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const int room = static_cast<int>(sizeof buffer_ - end_);
    const long n = ssl_ != nullptr ? SSL_read(ssl_, buffer_ + end_, room)
                                   : recv(fd_, buffer_ + end_, static_cast<size_t>(room), 0);
    // Zero means the peer closed the connection; a negative value is an error or the 5 s limit.
    // The callers always expect more data, so each of these is fatal.
    if (n <= 0) Die("a read failed or took over 5 s");
    end_ += static_cast<size_t>(n);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  unsigned char buffer_[64 * 1024];
  // Unread bytes are those from begin_ up to end_, with begin_ <= end_ <= sizeof buffer_.
  size_t begin_ = 0, end_ = 0;
};

// A sender and a recipient; through the server (echo to A) or the floor.
struct Pair {
  // The links are not owned and must outlive the Pair. The chat message is built once and only
  // restamped for each send, so building it is not part of the measured time.
  Link* a;
  Link* b;
  bool server;
  Message chat;
};

// The clock is read before the digits are written, so a latency includes the stamping and the send
// call. The stamp overwrites the first 2 * kHexDigits bytes of the text and leaves the x filler
// after them.
void Stamp(Message& m, uint64_t sequence) {
  const int64_t now = bench::NowNanos();
  // As hex digits: a chat text ends at its first zero byte.
  bench::PutHex(m.MutableBytes() + kTextOffset, sequence);
  bench::PutHex(m.MutableBytes() + kTextOffset + bench::kHexDigits, static_cast<uint64_t>(now));
}

// B's next arrival: its sequence and send time.
void Arrive(Pair& p, uint64_t& sequence, int64_t& sent) {
  // Both branches end with one full record in bytes, so the stamp is read the same way. The floor
  // hands back the REQ_CHAT as it was sent, so there is no MSG_TALK to check for.
  unsigned char bytes[kMessageSize];
  if (p.server) {
    const Message talk = p.b->Read();
    if (talk.GetCommand() != MSG_TALK || talk.GetWireLength() != kMessageSize)
      Die("the recipient got something other than the talk message");
    std::memcpy(bytes, talk.GetBytes(), kMessageSize);
  } else {
    p.b->ReadExactly(bytes, kMessageSize);
  }
  sequence = bench::GetHex(bytes + kTextOffset);
  sent = static_cast<int64_t>(bench::GetHex(bytes + kTextOffset + bench::kHexDigits));
}

// Must be called once for each arrival on a server pair: an echo left unread would be taken for
// the reply to a later message, or pile up in A's socket. The floor sends nothing back to A.
void Echo(Pair& p) {
  if (!p.server) return;
  const Message echo = p.a->Read();
  if (echo.GetCommand() != RES_ECHO || echo.GetFieldCount() != 1)
    Die("the sender got something other than a clean echo");
}

// Returns one-way times in microseconds, one for each message. Sequences start at 0 on each call,
// so nothing from an earlier run may still be in flight on the pair.
std::vector<double> Latency(Pair& p, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    Stamp(p.chat, static_cast<uint64_t>(i));
    p.a->Send(p.chat);
    uint64_t sequence;
    int64_t sent;
    Arrive(p, sequence, sent);
    // Taken before the echo is read, so waiting for A's reply does not count. Both stamps come
    // from the same clock in this process: 45,300 ns between them gives 45.3.
    const int64_t arrived = bench::NowNanos();
    if (sequence != static_cast<uint64_t>(i)) Die("out of order");
    Echo(p);
    out.push_back(static_cast<double>(arrived - sent) / 1e3);
  }
  return out;
}

// Ticks of user+system time the process has used, all its threads.
long CpuTicks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so counting starts after the last one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Skipping the parenthesis and the space puts field 3, the state, first. The loop counts from 3
  // so that its index matches the numbering of proc(5), where utime is 14 and stime is 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

struct Rate {
  long lines = 0;
  double seconds = 0;
  long cpuTicks = 0;
};

// Closed loop: window in flight; every arrival (and echo) lets one more go.
Rate Throughput(Pair& p, int window, double seconds, int serverPid) {
  Rate r;
  uint64_t next = 0, expect = 0;
  const long cpuBefore = CpuTicks(serverPid);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < window; ++i) {
    Stamp(p.chat, next++);
    p.a->Send(p.chat);
  }
  // The time is checked only between messages, so a run lasts a little longer than asked; the rate
  // uses the measured time.
  while (Clock::now() < end) {
    uint64_t sequence;
    int64_t sent;
    Arrive(p, sequence, sent);
    if (sequence != expect++) Die("out of order");
    Echo(p);
    ++r.lines;
    Stamp(p.chat, next++);
    p.a->Send(p.chat);
  }
  // Emptying both sockets lets the next run on this pair start again at sequence 0, and brings the
  // CPU time of these lines into this run's count.
  for (int i = 0; i < window; ++i) {  // what is still in flight lands
    uint64_t sequence;
    int64_t sent;
    Arrive(p, sequence, sent);
    Echo(p);
  }
  r.seconds = bench::Seconds(Clock::now() - start);
  r.cpuTicks = CpuTicks(serverPid) - cpuBefore;
  // The drained messages count as well, since their time is in r.seconds. With a window of 16 and
  // 1000 turns of the loop, 1016 were sent and 1016 are counted.
  r.lines += window;
  return r;
}

// The first message on the link must be the reply to this request, so log in before anything else
// is sent to the member.
void Login(Link& link, const std::string& id, const std::string& password) {
  link.Send(bench::BenchRequest(REQ_AUTH, 0, {id, password}));
  if (link.Read().GetCommand() != RES_AUTH_OK) Die(id + " could not log in");
}

Message ChatTo(const std::string& id) {
  Message m =
      bench::BenchRequest(REQ_CHAT, 7, {id, std::string(1, '\x01'), std::string(kTextSize, 'x')});
  // The filler reaches the end of the record, so a wrong length here means that the id is not
  // three characters long and kTextOffset would not point at the text.
  if (m.GetWireLength() != kMessageSize) Die("the chat request is not 100 bytes");
  return m;
}

std::string Us(double v) { return bench::Format(v, "us", 1); }

}  // namespace

int main(int argc, char** argv) {
  // Read before the server starts, so that the benchmark's own work is not in it.
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string prefix = flags.Text("prefix", "b");
  const int messages = std::max(10, flags.Int("messages", 3000));
  const double seconds = flags.Real("seconds", 3);
  // Kept within 1 to 48: --window 100 runs as 48, and --window 0 as 1, because with nothing in
  // flight Arrive would wait for a message never sent.
  const int window = std::max(1, std::min(48, flags.Int("window", 16)));
  const int rounds = std::max(1, flags.Int("rounds", 3));
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);

  TestCertificates certificates;
  if (!certificates.Ready()) Die("openssl could not make the certificates");
  const TestCertificates::Pair localhost = certificates.Issue("localhost", "localhost");
  if (localhost.certificate.empty()) Die("openssl could not make the server's certificate");
  const std::string ca = certificates.AuthorityFile();
  ServerOptions options = bench::ServerOptionsFrom(flags);
  // The port has to be picked here because the server learns it from its environment at start.
  const int tlsPort = ServerProcess::FreePort();
  options.env = {"TAV_TLS_PORT=" + std::to_string(tlsPort),
                 "TAV_TLS_CERTIFICATE=" + localhost.certificate, "TAV_TLS_KEY=" + localhost.key};
  const std::unique_ptr<ServerProcess> server = bench::StartServer(options);
  const int port = server->Port();
  const int serverPid = static_cast<int>(server->Pid());

  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (tls == nullptr || SSL_CTX_load_verify_locations(tls, ca.c_str(), nullptr) != 1)
    Die("cannot use --ca " + ca);
  // A client context does not verify by default: the handshake would succeed even with a
  // certificate from another authority.
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);

  std::printf(
      "TLS benchmark: %d cores, 100-byte messages, %d per latency figure, window %d, "
      "%d rounds of floor, plain pair and TLS pair in turn\n",
      bench::UsableCores(), messages, window, rounds);
  // Declared after the server, so the links are closed before the server object is destroyed.
  Link plainA, plainB, tlsA, tlsB;
  plainA.Connect(port, nullptr);
  plainB.Connect(port, nullptr);
  tlsA.Connect(tlsPort, tls);
  tlsB.Connect(tlsPort, tls);
  Login(plainA, bench::MemberId(prefix, 0), password);
  Login(plainB, bench::MemberId(prefix, 1), password);
  Login(tlsA, bench::MemberId(prefix, 2), password);
  Login(tlsB, bench::MemberId(prefix, 3), password);
  Pair plain{&plainA, &plainB, true, ChatTo(bench::MemberId(prefix, 1))};
  Pair secure{&tlsA, &tlsB, true, ChatTo(bench::MemberId(prefix, 3))};

  bench::BareRelay relay;
  Link floorA, floorB;
  floorA.Connect(relay.Port(), nullptr);
  floorB.Connect(relay.Port(), nullptr);
  // No member xyz is needed, as the relay only copies bytes; the id just has to be three
  // characters long.
  Pair floor{&floorA, &floorB, false, ChatTo("xyz")};

  Latency(plain, 200);  // warm-up
  Latency(secure, 200);
  Latency(floor, 200);

  std::vector<double> lf, lp, lt;
  Rate rf, rp, rt;
  // 3000 messages in 3 rounds give 1000 a round. The division rounds down, so 7 rounds give 428
  // each and 2996 in all, while the minimum of 10 can raise the total above --messages.
  const int perRound = std::max(10, messages / rounds);
  for (int r = 0; r < rounds; ++r) {
    for (double v : Latency(floor, perRound)) lf.push_back(v);
    for (double v : Latency(plain, perRound)) lp.push_back(v);
    for (double v : Latency(secure, perRound)) lt.push_back(v);
  }
  // Lines, time and ticks are summed and divided once at the end, so longer rounds weigh more and
  // coarse ticks are spread over many lines.
  const auto add = [](Rate& to, const Rate& from) {
    to.lines += from.lines;
    to.seconds += from.seconds;
    to.cpuTicks += from.cpuTicks;
  };
  for (int r = 0; r < rounds; ++r) {
    add(rf, Throughput(floor, window, seconds / rounds, serverPid));
    add(rp, Throughput(plain, window, seconds / rounds, serverPid));
    add(rt, Throughput(secure, window, seconds / rounds, serverPid));
  }

  // At 100 ticks a second one tick is 10,000 us.
  const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));  // us
  const double fRate = rf.lines / rf.seconds, pRate = rp.lines / rp.seconds,
               tRate = rt.lines / rt.seconds;
  // 150 ticks of 10,000 us over 100,000 lines make 15 us a line. The line counts cannot be zero,
  // since each run adds its window of at least 1.
  const double pCpu = rp.cpuTicks * tick / rp.lines, tCpu = rt.cpuTicks * tick / rt.lines;
  // Each row holds a figure, its reference and their ratio. The reference is the floor in the
  // first six rows and the plain pair in the last three.
  std::vector<bench::Row> rows = {
      {"plain pair: one-way p50", Us(bench::Median(lp)), Us(bench::Median(lf)),
       bench::Ratio(bench::Median(lp), bench::Median(lf)), ""},
      {"TLS pair: one-way p50", Us(bench::Median(lt)), Us(bench::Median(lf)),
       bench::Ratio(bench::Median(lt), bench::Median(lf)), ""},
      {"plain pair: one-way p99", Us(bench::Quantile(lp, 0.99)), Us(bench::Quantile(lf, 0.99)),
       bench::Ratio(bench::Quantile(lp, 0.99), bench::Quantile(lf, 0.99)), ""},
      {"TLS pair: one-way p99", Us(bench::Quantile(lt, 0.99)), Us(bench::Quantile(lf, 0.99)),
       bench::Ratio(bench::Quantile(lt, 0.99), bench::Quantile(lf, 0.99)), ""},
      {"plain pair: throughput", bench::Format(pRate, "/s", 0), bench::Format(fRate, "/s", 0),
       bench::Ratio(pRate, fRate), ""},
      {"TLS pair: throughput", bench::Format(tRate, "/s", 0), bench::Format(fRate, "/s", 0),
       bench::Ratio(tRate, fRate), ""},
      {"TLS against plain: p50", Us(bench::Median(lt)), Us(bench::Median(lp)),
       bench::Ratio(bench::Median(lt), bench::Median(lp)), ""},
      {"TLS against plain: throughput", bench::Format(tRate, "/s", 0),
       bench::Format(pRate, "/s", 0), bench::Ratio(tRate, pRate), ""},
      {"server CPU per line: TLS, plain", Us(tCpu), Us(pCpu), bench::Ratio(tCpu, pCpu),
       "TLS adds " + Us(tCpu - pCpu) + " a line"},
  };
  bench::PrintTable("TLS port (floor column: the bare relay, or the plain pair where it says so)",
                    rows);
  std::printf(
      "server CPU: %ld ticks over %ld plain lines, %ld ticks over %ld TLS lines (%.0f us a tick)\n",
      rp.cpuTicks, rp.lines, rt.cpuTicks, rt.lines, tick);
  bench::PrintLoad(loadAtStart);
  // The TLS links are still alive here. Each SSL holds its own reference to the context, so it is
  // really freed only when they are destroyed on return.
  SSL_CTX_free(tls);
  return 0;
}
