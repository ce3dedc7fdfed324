// What the three benchmarks share: a blocking protocol client on loopback,
// request builders, a start barrier, order statistics, command-line flags
// and the result table. Everything here is bounded: every read has a
// deadline, every loop a count or a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/message.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}
inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// CPUs this process may run on (its affinity mask).
int UsableCores();
// The machine's 1-minute load average, from /proc/loadavg; -1 when unknown.
// Other work on the machine shows in every figure; print it beside them.
double LoadAverage();
// "load average 3.1 at the start, 4.2 at the end, 15 cores".
void PrintLoad(double atStart);

// A request with the signature, code, param and fields in order.
Message BenchRequest(uint32_t code, int param, std::initializer_list<std::string> fields = {});

// One connection to 127.0.0.1:port. One thread uses it at a time.
class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // receive_buffer > 0 sets SO_RCVBUF before connecting (a small window).
  bool Connect(int port, int receive_buffer = 0);
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // The whole wire length in one send call (a short send is a failure).
  bool Send(const Message& message);
  bool SendBytes(const void* data, size_t length);

  // The next whole message (header, then the bytes its slots announce), or
  // false at the deadline, at the end of the stream or on a header that
  // cannot be a record.
  bool Read(Message& out, Clock::time_point deadline);
  // Exactly n bytes.
  bool ReadExactly(void* out, size_t n, Clock::time_point deadline);
  // A whole message if one is already buffered or readable without waiting.
  bool TryRead(Message& out);
  // n bytes if they are already buffered or readable without waiting.
  bool TryReadExactly(void* out, size_t n);
  // Bytes received but not taken yet.
  size_t Buffered() const { return end_ - begin_; }

  // Sends REQ_AUTH and waits for the reply's command; 0 when none came.
  uint32_t Login(const std::string& id, const std::string& password, Clock::time_point deadline);

 private:
  // Receives once into the buffer, waiting at most until deadline; false at
  // the deadline or the end of the stream.
  bool Fill(Clock::time_point deadline);
  bool Complete(Message& out);

  int fd_ = -1;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Connects and logs in, retrying while the server still holds the slot of a
// connection that has just closed (such a log-in gets no reply). False when
// no RES_AUTH_OK came before the deadline.
bool ConnectAndLogin(LoopbackClient& client, int port, const std::string& id,
                     const std::string& password, Clock::time_point deadline,
                     int receive_buffer = 0);

// Lets n threads start together; the last to arrive releases everybody and
// records the moment.
class StartBarrier {
 public:
  explicit StartBarrier(int n) : waiting_(n) {}
  void ArriveAndWait();
  Clock::time_point Released() const { return released_; }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int waiting_;
  bool open_ = false;
  Clock::time_point released_;
};

// q in [0, 1] of the values, nearest rank; 0 for none. Sorts a copy.
double Quantile(std::vector<double> values, double q);
inline double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

// --name value flags, and a password read from a file (first line).
class Flags {
 public:
  Flags(int argc, char** argv, const std::string& usage);
  std::string Text(const std::string& name, const std::string& fallback) const;
  int Int(const std::string& name, int fallback) const;
  double Real(const std::string& name, double fallback) const;
  bool Has(const std::string& name) const;
  // The server's --port, which every benchmark needs.
  int Port() const;
  [[noreturn]] void Fail(const std::string& problem) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::string usage_;
};
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);

// Member ids prefix00, prefix01, ...: three characters with a one-letter
// prefix, so that they are session ids too.
std::string MemberId(const std::string& prefix, int i);

// The figure, its floor and their ratio, with the goal and whether it holds.
struct Row {
  std::string figure;
  std::string value;
  std::string floor;
  std::string ratio;
  std::string goal;
};
void PrintTable(const std::string& title, const std::vector<Row>& rows);
std::string Format(double value, const char* unit, int decimals = 1);
std::string Ratio(double value, double floor);

// A 64-bit value as kHexDigits lowercase hex digits, and back: stamps that
// ride in a chat text, which ends at its first zero byte.
constexpr int kHexDigits = 16;
void PutHex(unsigned char* at, uint64_t value);
uint64_t GetHex(const unsigned char* at);

}  // namespace bench
