// tav-bench-web: what the web port costs a chat line.
//
// In one run, in turns so that the machine's load falls on all alike:
//   web pair    A and B both over WebSocket on the web port: REQ_CHAT from A
//               as one binary frame, MSG_TALK at B as one, RES_ECHO back to
//               A, each through the pump thread of its connection
//   plain pair  the same between two members on the plain port
//   floor       a bare relay in this process copying 100-byte blocks from
//               one socket to another, blocking calls on one thread
//
//   latency     one message in flight: A's send to B's arrival
//   throughput  closed loop, --window messages in flight: B's arrivals a second
//   server CPU  the server's user+system time over the throughput runs,
//               per line delivered (from /proc/PID/stat); the web pair's
//               less the plain pair's is what the pumps cost a line
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/kit/bare_relay.h"
#include "bench/kit/bench_kit.h"
#include "bench/kit/bench_server.h"
#include "bench/kit/cpu_time.h"
#include "protocol/command_codes.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using bench::Clock;

const char kUsage[] =
    "usage: tav-bench-web --config FILE --password-file FILE [options]\n"
    "\n"
    "  --server BIN        the tav-server to start, with a web port beside the plain\n"
    "                      one; default: this build's\n"
    "  --config FILE       its settings with the database\n"
    "  --password-file F   the password of every benchmark member (first line)\n"
    "  --prefix P          members P00..P03: P00 to P01 plain, P02 to P03 web (default b)\n"
    "  --messages N        messages per latency figure (default 3000)\n"
    "  --seconds S         length of each throughput figure (default 3)\n"
    "  --window N          messages in flight for throughput (default 16)\n"
    "  --rounds N          turns of the three (default 3)\n";

constexpr int kMessageSize = Message::kRecordSize;
constexpr int kTextOffset = Message::kDataOffset + 3 + 1;  // after a 3-byte id and its byte
constexpr int kTextSize = Message::kDataSize - 3 - 1;

[[noreturn]] void Die(const std::string& problem) {
  std::fprintf(stderr, "tav-bench-web: %s\n", problem.c_str());
  std::exit(1);
}

// One member's connection, read as whole messages; every read is bounded
// (SO_RCVTIMEO on the socket).
class Link {
 public:
  virtual ~Link() = default;
  virtual void Send(const Message& m) = 0;
  virtual Message Read() = 0;
};

void BoundReads(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The plain port, or the floor: the records as a byte stream.
class TcpLink : public Link {
 public:
  explicit TcpLink(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Die("cannot connect to port " + std::to_string(port));
    BoundReads(fd_);
  }
  ~TcpLink() override { close(fd_); }
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  void Send(const Message& m) override {
    if (send(fd_, m.GetBytes(), static_cast<size_t>(m.GetWireLength()), MSG_NOSIGNAL) !=
        m.GetWireLength())
      Die("a send failed");
  }

  Message Read() override {
    while (end_ - begin_ < static_cast<size_t>(Message::kHeaderSize)) Fill();
    const int length = Message::AnnouncedLength(buffer_ + begin_);
    if (length < 0) Die("a header that is no record");
    while (end_ - begin_ < static_cast<size_t>(length)) Fill();
    Message m;
    m.Assign(buffer_ + begin_, length);
    begin_ += static_cast<size_t>(length);
    return m;
  }

 private:
  void Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == sizeof buffer_) {
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const long n = recv(fd_, buffer_ + end_, sizeof buffer_ - end_, 0);
    if (n <= 0) Die("a read failed or took over 5 s");
    end_ += static_cast<size_t>(n);
  }

  int fd_ = -1;
  unsigned char buffer_[64 * 1024];
  size_t begin_ = 0, end_ = 0;
};

// The web port: /ws, one record a binary frame each way, as the page sends
// them (Boost.Beast's client, blocking calls).
class WebLink : public Link {
 public:
  explicit WebLink(int port) : ws_(context_) {
    beast::error_code error;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port)),
                   error);
    if (error) Die("cannot connect to the web port " + std::to_string(port));
    BoundReads(socket.native_handle());
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& request) {
      request.set(beast::http::field::origin, "http://" + host);
    }));
    ws_.binary(true);
    ws_.handshake(host, "/ws", error);
    if (error) Die("the WebSocket upgrade failed: " + error.message());
  }

  void Send(const Message& m) override {
    beast::error_code error;
    ws_.write(asio::buffer(m.GetBytes(), static_cast<size_t>(m.GetWireLength())), error);
    if (error) Die("a frame could not be sent: " + error.message());
  }

  Message Read() override {
    buffer_.clear();
    beast::error_code error;
    ws_.read(buffer_, error);
    if (error) Die("a frame read failed or took over 5 s: " + error.message());
    Message m;
    m.Assign(static_cast<const unsigned char*>(buffer_.data().data()),
             static_cast<int>(buffer_.size()));
    return m;
  }

 private:
  asio::io_context context_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// A sender and a recipient; through the server (echo to A) or the floor.
struct Pair {
  Link* a;
  Link* b;
  bool server;
  Message chat;
};

void Stamp(Message& m, uint64_t sequence) {
  const int64_t now = bench::NowNanos();
  // As hex digits: a chat text ends at its first zero byte.
  bench::PutHex(m.MutableBytes() + kTextOffset, sequence);
  bench::PutHex(m.MutableBytes() + kTextOffset + bench::kHexDigits, static_cast<uint64_t>(now));
}

// B's next arrival: its sequence and send time.
void Arrive(Pair& p, uint64_t& sequence, int64_t& sent) {
  const Message got = p.b->Read();
  if (got.GetWireLength() != kMessageSize || (p.server && got.GetCommand() != MSG_TALK))
    Die("the recipient got something other than the talk message");
  sequence = bench::GetHex(got.GetBytes() + kTextOffset);
  sent = static_cast<int64_t>(bench::GetHex(got.GetBytes() + kTextOffset + bench::kHexDigits));
}

void Echo(Pair& p) {
  if (!p.server) return;
  const Message echo = p.a->Read();
  if (echo.GetCommand() != RES_ECHO || echo.GetFieldCount() != 1)
    Die("the sender got something other than a clean echo");
}

std::vector<double> Latency(Pair& p, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    Stamp(p.chat, static_cast<uint64_t>(i));
    p.a->Send(p.chat);
    uint64_t sequence;
    int64_t sent;
    Arrive(p, sequence, sent);
    const int64_t arrived = bench::NowNanos();
    if (sequence != static_cast<uint64_t>(i)) Die("out of order");
    Echo(p);
    out.push_back(static_cast<double>(arrived - sent) / 1e3);
  }
  return out;
}

struct Rate {
  long lines = 0;
  double seconds = 0;
  double cpuSeconds = 0;
};

// Closed loop: window in flight; every arrival (and echo) lets one more go.
Rate Throughput(Pair& p, int window, double seconds, pid_t serverPid) {
  Rate r;
  uint64_t next = 0, expect = 0;
  const double cpuBefore = bench::ProcessCpuSeconds(serverPid);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < window; ++i) {
    Stamp(p.chat, next++);
    p.a->Send(p.chat);
  }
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
  for (int i = 0; i < window; ++i) {  // what is still in flight lands
    uint64_t sequence;
    int64_t sent;
    Arrive(p, sequence, sent);
    Echo(p);
  }
  r.seconds = bench::Seconds(Clock::now() - start);
  r.cpuSeconds = bench::ProcessCpuSeconds(serverPid) - cpuBefore;
  r.lines += window;
  return r;
}

void Login(Link& link, const std::string& id, const std::string& password) {
  link.Send(bench::BenchRequest(REQ_AUTH, 0, {id, password}));
  if (link.Read().GetCommand() != RES_AUTH_OK) Die(id + " could not log in");
}

Message ChatTo(const std::string& id) {
  Message m =
      bench::BenchRequest(REQ_CHAT, 7, {id, std::string(1, '\x01'), std::string(kTextSize, 'x')});
  if (m.GetWireLength() != kMessageSize) Die("the chat request is not 100 bytes");
  return m;
}

std::string Us(double v) { return bench::Format(v, "us", 1); }

}  // namespace

int main(int argc, char** argv) {
  const double loadAtStart = bench::LoadAverage();
  const bench::Flags flags(argc, argv, kUsage);
  const std::string prefix = flags.Text("prefix", "b");
  const int messages = std::max(10, flags.Int("messages", 3000));
  const double seconds = flags.Real("seconds", 3);
  // A recipient holds at most 64 lines its processing thread has not
  // written: a window within that is never refused.
  const int window = std::max(1, std::min(48, flags.Int("window", 16)));
  const int rounds = std::max(1, flags.Int("rounds", 3));
  std::string password, error;
  if (!bench::ReadPasswordFile(flags.Text("password-file", ""), password, error)) flags.Fail(error);

  ServerOptions options = bench::ServerOptionsFrom(flags);
  const int webPort = ServerProcess::FreePort();
  options.env = {"TAV_WEB_PORT=" + std::to_string(webPort)};
  const std::unique_ptr<ServerProcess> server = bench::StartServer(options);
  const int port = server->Port();
  const pid_t serverPid = server->Pid();

  std::printf(
      "web benchmark: %d cores, 100-byte messages, %d per latency figure, window %d, "
      "%d rounds of floor, plain pair and web pair in turn\n",
      bench::UsableCores(), messages, window, rounds);
  TcpLink plainA(port), plainB(port);
  WebLink webA(webPort), webB(webPort);
  Login(plainA, bench::MemberId(prefix, 0), password);
  Login(plainB, bench::MemberId(prefix, 1), password);
  Login(webA, bench::MemberId(prefix, 2), password);
  Login(webB, bench::MemberId(prefix, 3), password);
  Pair plain{&plainA, &plainB, true, ChatTo(bench::MemberId(prefix, 1))};
  Pair web{&webA, &webB, true, ChatTo(bench::MemberId(prefix, 3))};

  bench::BareRelay relay;
  TcpLink floorA(relay.Port()), floorB(relay.Port());
  Pair floor{&floorA, &floorB, false, ChatTo("xyz")};

  Latency(plain, 200);  // warm-up
  Latency(web, 200);
  Latency(floor, 200);

  std::vector<double> lf, lp, lw;
  Rate rf, rp, rw;
  const int perRound = std::max(10, messages / rounds);
  for (int r = 0; r < rounds; ++r) {
    for (double v : Latency(floor, perRound)) lf.push_back(v);
    for (double v : Latency(plain, perRound)) lp.push_back(v);
    for (double v : Latency(web, perRound)) lw.push_back(v);
  }
  const auto add = [](Rate& to, const Rate& from) {
    to.lines += from.lines;
    to.seconds += from.seconds;
    to.cpuSeconds += from.cpuSeconds;
  };
  for (int r = 0; r < rounds; ++r) {
    add(rf, Throughput(floor, window, seconds / rounds, serverPid));
    add(rp, Throughput(plain, window, seconds / rounds, serverPid));
    add(rw, Throughput(web, window, seconds / rounds, serverPid));
  }
  bench::CheckRunning(*server);

  const double fRate = rf.lines / rf.seconds, pRate = rp.lines / rp.seconds,
               wRate = rw.lines / rw.seconds;
  const double pCpu = rp.cpuSeconds * 1e6 / rp.lines, wCpu = rw.cpuSeconds * 1e6 / rw.lines;
  std::vector<bench::Row> rows = {
      {"plain pair: one-way p50", Us(bench::Median(lp)), Us(bench::Median(lf)),
       bench::Ratio(bench::Median(lp), bench::Median(lf)), ""},
      {"web pair: one-way p50", Us(bench::Median(lw)), Us(bench::Median(lf)),
       bench::Ratio(bench::Median(lw), bench::Median(lf)), ""},
      {"plain pair: one-way p99", Us(bench::Quantile(lp, 0.99)), Us(bench::Quantile(lf, 0.99)),
       bench::Ratio(bench::Quantile(lp, 0.99), bench::Quantile(lf, 0.99)), ""},
      {"web pair: one-way p99", Us(bench::Quantile(lw, 0.99)), Us(bench::Quantile(lf, 0.99)),
       bench::Ratio(bench::Quantile(lw, 0.99), bench::Quantile(lf, 0.99)), ""},
      {"plain pair: throughput", bench::Format(pRate, "/s", 0), bench::Format(fRate, "/s", 0),
       bench::Ratio(pRate, fRate), ""},
      {"web pair: throughput", bench::Format(wRate, "/s", 0), bench::Format(fRate, "/s", 0),
       bench::Ratio(wRate, fRate), ""},
      {"web against plain: p50", Us(bench::Median(lw)), Us(bench::Median(lp)),
       bench::Ratio(bench::Median(lw), bench::Median(lp)), ""},
      {"web against plain: throughput", bench::Format(wRate, "/s", 0),
       bench::Format(pRate, "/s", 0), bench::Ratio(wRate, pRate), ""},
      {"server CPU per line: web, plain", Us(wCpu), Us(pCpu), bench::Ratio(wCpu, pCpu),
       "the pumps add " + Us(wCpu - pCpu) + " a line"},
  };
  bench::PrintTable("web port (floor column: the bare relay, or the plain pair where it says so)",
                    rows);
  std::printf("server CPU: %.3f s over %ld plain lines, %.3f s over %ld web lines\n", rp.cpuSeconds,
              rp.lines, rw.cpuSeconds, rw.lines);
  bench::PrintLoad(loadAtStart);
  return 0;
}
