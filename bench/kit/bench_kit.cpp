/*
 * Shared helpers for the benchmark programs: reading options, building requests, starting threads
 * together, and turning samples into a printed table. Options are kept as text and checked when a
 * program asks for them, so a bad value ends the run at that moment with the usage text. Samples
 * go through Quantile, then Format and Ratio make the cells that PrintTable aligns.
 */
#include "bench/kit/bench_kit.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "protocol/command_codes.h"

namespace bench {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the cores this process may run on, which can be fewer than the
  // machine has when it is pinned.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  if (!(in >> load)) return -1;
  return load;
}

void PrintLoad(double atStart) {
  // The busy note appears when the starting load is above half the cores: on 8 cores, 4.1 is
  // marked and 4.0 is not. An unreadable load is -1 and is never marked.
  std::printf("machine load average %.1f at the start, %.1f at the end, %d cores%s\n", atStart,
              LoadAverage(), UsableCores(),
              atStart > UsableCores() / 2.0 ? " (busy: other work shares the cores)" : "");
}

Message BenchRequest(uint32_t code, int param, std::initializer_list<std::string> fields) {
  Message message;
  message.SetCommand(code);
  message.SetParam(param);
  for (const std::string& field : fields) {
    if (message.AppendBytes(field.data(), static_cast<int>(field.size())) < 0) {
      std::fprintf(stderr, "bench: a request field does not fit\n");
      std::exit(2);
    }
  }
  return message;
}

void StartBarrier::ArriveAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The last thread to arrive records the release time under the lock before it opens the barrier,
  // so every waiter that wakes sees the same time. The open_ flag also guards against spurious
  // wake-ups.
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
  // Nearest rank, with no interpolation: of 10 values, q 0.5 takes the 5th and q 0.99 gives 9.9,
  // rounded up to the 10th. The clamps keep q 0 and rounding errors inside the vector.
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
    // Every option takes a value, and names are not checked here, so an unknown option is stored
    // and never looked at.
    values_.emplace_back(arg.substr(2), argv[++i]);
  }
}

// The last value given wins, so that a script's own flags can be overridden
// by those passed after them.
std::string Flags::Text(const std::string& name, const std::string& fallback) const {
  for (auto it = values_.rbegin(); it != values_.rend(); ++it)
    if (it->first == name) return it->second;
  return fallback;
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
  // The end pointer must reach the end of the text, so 12x is refused. A number too large for long
  // comes back as the largest long and fails the upper bound, which also keeps the cast to int in
  // range.
  if (text.empty() || *end != '\0' || value < 0 || value > 1000000000)
    Fail("--" + name + " wants a whole number, not " + text);
  return static_cast<int>(value);
}

double Flags::Real(const std::string& name, double fallback) const {
  if (!Has(name)) return fallback;
  const std::string text = Text(name, "");
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Written as !(value > 0) so that NaN, which strtod accepts, is refused along with zero and
  // negatives.
  if (text.empty() || *end != '\0' || !(value > 0) || value > 3600)
    Fail("--" + name + " wants a positive number of seconds, not " + text);
  return value;
}

double Flags::Positive(const std::string& name, double fallback, double highest) const {
  if (!Has(name)) return fallback;
  const std::string text = Text(name, "");
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value > 0) || value > highest)
    Fail("--" + name + " wants a positive number up to " +
         std::to_string(static_cast<long>(highest)) + ", not " + text);
  return value;
}

void Flags::Fail(const std::string& problem) const {
  std::fprintf(stderr, "%s\n%s", problem.c_str(), usage_.c_str());
  // Does not return; the callers above carry on without a check of their own after calling it.
  std::exit(2);
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::getline(in, password);
  if (password.empty()) {
    error = path + " holds no password";
    return false;
  }
  return true;
}

std::string MemberId(const std::string& prefix, int i) {
  char text[16];
  // Two digits are a minimum, not a limit: with prefix b, 7 gives b07 and 123 gives b123. Prefix
  // and number together must fit in 15 characters.
  std::snprintf(text, sizeof text, "%s%02d", prefix.c_str(), i);
  return text;
}

void PrintTable(const std::string& title, const std::vector<Row>& rows) {
  size_t w[5] = {6, 6, 5, 5, 4};
  const auto widen = [&w](const Row& r) {
    w[0] = std::max(w[0], r.figure.size());
    w[1] = std::max(w[1], r.value.size());
    w[2] = std::max(w[2], r.floor.size());
    w[3] = std::max(w[3], r.ratio.size());
    w[4] = std::max(w[4], r.goal.size());
  };
  const Row head{"figure", "value", "floor", "ratio", "goal"};
  // The header is measured with the rows, so a column is never narrower than its title.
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
  // A zero, negative or NaN floor gives a dash in place of a meaningless ratio; 150 against 200
  // gives 0.75x.
  if (!(floor > 0)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", value / floor);
  return text;
}

void PutHex(unsigned char* at, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  // Fills from the last digit back, taking the low four bits each time, so the width is fixed with
  // leading zeros. No terminating zero is written.
  for (int i = kHexDigits - 1; i >= 0; --i, value >>= 4) at[i] = kDigits[value & 0xf];
}

uint64_t GetHex(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 0; i < kHexDigits; ++i) {
    const int c = at[i];
    // Expects the lower-case digits that PutHex writes. For final digits 2f, the value is 2, then
    // 2 << 4 | 15, which is 47.
    value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

}  // namespace bench
