// RateLimiter: lets a line about one key (an address, or 0 for a line with
// no key) through at most once per window, so that strangers who cause an
// event cannot fill the log with it. It remembers at most kMaxKeys keys at
// once; while it is full of keys whose window is still open, lines about new
// keys are held back as well.
//
// Not locked: its owner (EventLog) calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

class RateLimiter {
 public:
  static constexpr size_t kMaxKeys = 4096;

  explicit RateLimiter(int64_t windowMs) : windowMs_(windowMs) {}

  // True when a line about key may be written at nowMs (a monotonic clock);
  // the window for key then starts again.
  bool Allow(uint64_t key, int64_t nowMs);

 private:
  void DropExpired(int64_t nowMs);

  int64_t windowMs_;
  std::map<uint64_t, int64_t> lastMs_;  // key -> when its last line was let through
};
