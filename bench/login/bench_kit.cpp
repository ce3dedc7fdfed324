/*
 * Implements the shared tools of a benchmark run: command-line flags, a start barrier, request
 * building, a loopback protocol client, quantiles, table output and hex stamps. ConnectAndLogin
 * drives the client: it connects, sends the request that BenchRequest builds and gets the reply
 * through Read, which alternates Complete and Fill until a whole record is buffered. The client's
 * state is its socket and the window from begin_ to end_ in a buffer that Fill does not enlarge.
 * Network failures and passed deadlines come back as false or 0, while bad flags, oversized fields
 * and impossible headers end the process.
 */
#include "bench/login/bench_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "protocol/command_codes.h"

namespace bench {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // Reached when the mask cannot be read, for instance when the machine has more CPUs than
  // cpu_set_t holds. hardware_concurrency may answer 0 for unknown, so 1 is the least returned.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  if (!(in >> load)) return -1;
  return load;
}

// Reads the second figure itself, so call it when the measuring is over. The run counts as busy
// when the load at the start is above half the cores: with 15 cores, above 7.5.
void PrintLoad(double atStart) {
  std::printf("machine load average %.1f at the start, %.1f at the end, %d cores%s\n", atStart,
              LoadAverage(), UsableCores(),
              atStart > UsableCores() / 2.0 ? " (busy: other work shares the cores)" : "");
}

Message BenchRequest(uint32_t code, int param, std::initializer_list<std::string> fields) {
  Message message;
  message.SetCommand(code);
  message.SetParam(param);
  for (const std::string& field : fields) {
    // A negative result means the field was not added; ending here keeps an incomplete request
    // from being sent.
    if (message.AppendBytes(field.data(), static_cast<int>(field.size())) < 0) {
      std::fprintf(stderr, "bench: a request field does not fit\n");
      std::exit(2);
    }
  }
  return message;
}

LoopbackClient::~LoopbackClient() { Close(); }

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept { *this = std::move(other); }

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    // The old object must forget the descriptor, or its destructor would close the socket now
    // owned here.
    other.fd_ = -1;
    other.buffer_.assign(64 * 1024, 0);
    other.begin_ = other.end_ = 0;
  }
  return *this;
}

bool LoopbackClient::Connect(int port, int receive_buffer) {
  Close();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int on = 1;
  // Without this, a small request could wait for the acknowledgement of the one before, and that
  // wait would show in the timings.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  begin_ = end_ = 0;
  return true;
}

void LoopbackClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  begin_ = end_ = 0;
}

bool LoopbackClient::Send(const Message& message) {
  return SendBytes(message.GetBytes(), static_cast<size_t>(message.GetWireLength()));
}

bool LoopbackClient::SendBytes(const void* data, size_t length) {
  if (fd_ < 0) return false;
  const ssize_t n = send(fd_, data, length, MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(length);
}

bool LoopbackClient::Fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t n = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    // Zero is the peer's orderly close; bytes received earlier stay in the window and can still be
    // taken.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, so that a wait shorter than a millisecond still waits.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (r < 0 && errno != EINTR) return false;
  }
}

bool LoopbackClient::Complete(Message& out) {
  const size_t have = end_ - begin_;
  if (have < static_cast<size_t>(Message::kHeaderSize)) return false;
  const unsigned char* p = buffer_.data() + begin_;
  const int length = Message::AnnouncedLength(p);
  if (length < 0) {
    std::fprintf(stderr, "bench: a header that cannot start a record\n");
    std::exit(1);
  }
  // The header stays in place until the body has come, so the next call reads the same length
  // again.
  if (have < static_cast<size_t>(length)) return false;
  out.Assign(p, length);
  begin_ += static_cast<size_t>(length);
  return true;
}

bool LoopbackClient::Read(Message& out, Clock::time_point deadline) {
  while (!Complete(out))
    if (!Fill(deadline)) return false;
  return true;
}

bool LoopbackClient::TryRead(Message& out) {
  if (Complete(out)) return true;
  // A deadline of now makes Fill return instead of polling. What it received may still be only
  // part of a record, so Complete decides.
  if (!Fill(Clock::now())) return false;
  return Complete(out);
}

bool LoopbackClient::TryReadExactly(void* out, size_t n) {
  if (end_ - begin_ < n && !Fill(Clock::now())) return false;
  if (end_ - begin_ < n) return false;
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  return true;
}

bool LoopbackClient::ReadExactly(void* out, size_t n, Clock::time_point deadline) {
  while (end_ - begin_ < n)
    if (!Fill(deadline)) return false;
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  return true;
}

uint32_t LoopbackClient::Login(const std::string& id, const std::string& password,
                               Clock::time_point deadline) {
  if (!Send(BenchRequest(REQ_AUTH, 0, {id, password}))) return 0;
  Message reply;
  if (!Read(reply, deadline)) return 0;
  return reply.GetCommand();
}

bool ConnectAndLogin(LoopbackClient& client, int port, const std::string& id,
                     const std::string& password, Clock::time_point deadline, int receive_buffer) {
  while (Clock::now() < deadline) {
    if (client.Connect(port, receive_buffer)) {
      // A slot that is still held gives no reply at all; a log-in gets its
      // answer within a few verifies.
      const auto attempt = std::min(deadline, Clock::now() + std::chrono::seconds(3));
      const uint32_t reply = client.Login(id, password, attempt);
      if (reply == RES_AUTH_OK) return true;
      // Only silence (0) leads on to another try; a command other than RES_AUTH_OK ends the loop
      // at once.
      if (reply != 0) {
        std::fprintf(stderr, "bench: log-in of %s refused (reply %08X)\n", id.c_str(), reply);
        return false;
      }
    }
    client.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// waiting_ counts down under the mutex, and the thread that brings it to 0 opens the barrier. The
// waiters test open_, so a spurious wake-up goes back to sleep. Nothing here sets it back to
// false, so a barrier serves one start.
void StartBarrier::ArriveAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (--waiting_ == 0) {
    open_ = true;
    released_ = Clock::now();
    all_here_.notify_all();
    return;
  }
  all_here_.wait(lock, [this] { return open_; });
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 4 values, q 0.5 gives rank 2, the lower of the middle two; with 5 it gives ceil(2.5) = 3.
  // The limits below lift q 0 to the first value and keep the index inside the vector.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  if (rank < 1) rank = 1;
  if (rank > values.size()) rank = values.size();
  return values[rank - 1];
}

Flags::Flags(int argc, char** argv, const std::string& usage) : usage_(usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_.c_str(), stdout);
      std::exit(0);
    }
    if (arg.compare(0, 2, "--") != 0) Fail("unexpected argument " + arg);
    if (i + 1 >= argc) Fail(arg + " needs a value");
    values_.emplace_back(arg.substr(2), argv[++i]);
  }
}

std::string Flags::Text(const std::string& name, const std::string& fallback) const {
  for (const auto& [key, value] : values_)
    if (key == name) return value;
  return fallback;
}

int Flags::Port() const {
  // A missing flag becomes 0, which the range check refuses, so the port has no default.
  const int port = Int("port", 0);
  if (port <= 0 || port > 65535) Fail("--port is needed");
  return port;
}

bool Flags::Has(const std::string& name) const {
  for (const auto& entry : values_)
    if (entry.first == name) return true;
  return false;
}

int Flags::Int(const std::string& name, int fallback) const {
  if (!Has(name)) return fallback;
  const std::string text = Text(name, "");
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The end pointer must reach the terminator, so 12x is refused. A number too large for long is
  // clamped by strtol and fails the upper limit, so the cast to int cannot overflow.
  if (text.empty() || *end != '\0' || value < 0 || value > 1000000000)
    Fail("--" + name + " wants a whole number, not " + text);
  return static_cast<int>(value);
}

double Flags::Real(const std::string& name, double fallback) const {
  if (!Has(name)) return fallback;
  const std::string text = Text(name, "");
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Written as !(value > 0) so that a NaN fails too; infinity fails the upper limit.
  if (text.empty() || *end != '\0' || !(value > 0) || value > 3600)
    Fail("--" + name + " wants a positive number of seconds, not " + text);
  return value;
}

void Flags::Fail(const std::string& problem) const {
  std::fprintf(stderr, "%s\n%s", problem.c_str(), usage_.c_str());
  std::exit(2);
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  // Only the line feed is removed; trailing blanks or a carriage return stay part of the password.
  std::getline(in, password);
  if (password.empty()) {
    error = path + " holds no password";
    return false;
  }
  return true;
}

std::string MemberId(const std::string& prefix, int i) {
  char text[16];
  // Index 7 with prefix p gives p07; from 100 on the id grows by a digit, and text beyond 15
  // characters is cut.
  std::snprintf(text, sizeof text, "%s%02d", prefix.c_str(), i);
  return text;
}

void PrintTable(const std::string& title, const std::vector<Row>& rows) {
  // The widths start at least as wide as the headings and grow to the longest cell, so all rows
  // are measured before the first is printed.
  size_t w[5] = {6, 6, 5, 5, 4};
  const auto widen = [&w](const Row& r) {
    w[0] = std::max(w[0], r.figure.size());
    w[1] = std::max(w[1], r.value.size());
    w[2] = std::max(w[2], r.floor.size());
    w[3] = std::max(w[3], r.ratio.size());
    w[4] = std::max(w[4], r.goal.size());
  };
  const Row head{"figure", "value", "floor", "ratio", "goal"};
  widen(head);
  for (const Row& r : rows) widen(r);
  const auto line = [&w](const Row& r) {
    std::printf("  %-*s  %*s  %*s  %*s  %s\n", static_cast<int>(w[0]), r.figure.c_str(),
                static_cast<int>(w[1]), r.value.c_str(), static_cast<int>(w[2]), r.floor.c_str(),
                static_cast<int>(w[3]), r.ratio.c_str(), r.goal.c_str());
  };
  std::printf("\n%s\n", title.c_str());
  line(head);
  for (const Row& r : rows) line(r);
  std::fflush(stdout);
}

std::string Format(double value, const char* unit, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

std::string Ratio(double value, double floor) {
  // The negated test also catches a NaN floor, and a zero floor never reaches the division.
  if (!(floor > 0)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", value / floor);
  return text;
}

void PutHex(unsigned char* at, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  // Filled from the right, lowest four bits first, so 0x1f becomes fourteen zeros and then 1f.
  // Exactly 16 bytes are written, with no terminator.
  for (int i = kHexDigits - 1; i >= 0; --i, value >>= 4) at[i] = kDigits[value & 0xf];
}

uint64_t GetHex(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 0; i < kHexDigits; ++i) {
    const int c = at[i];
    // Expects the digits PutHex writes and checks nothing: a final '1' and 'f' give 1, then 1 * 16
    // + 15 = 31.
    value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

}  // namespace bench
