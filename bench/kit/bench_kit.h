// What every benchmark shares besides its client, its server and its floor
// (loopback_client.h, bench_server.h, bare_relay.h): the clock, request
// builders, a start barrier, order statistics, command-line flags, the
// result table and the stamps that ride in a chat text. Every loop here is
// bounded in count or time.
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

// --name value flags (the last of a name wins), and a password read from a
// file (first line).
class Flags {
 public:
  Flags(int argc, char** argv, const std::string& usage);
  std::string Text(const std::string& name, const std::string& fallback) const;
  int Int(const std::string& name, int fallback) const;
  // A positive number of seconds, at most an hour.
  double Real(const std::string& name, double fallback) const;
  // A positive number, at most highest (a rate, a factor).
  double Positive(const std::string& name, double fallback, double highest) const;
  bool Has(const std::string& name) const;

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
