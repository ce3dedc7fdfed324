// CheckTimeEstimate: how long a password check usually takes here, as a
// moving average of the checks measured, so that an answer given without a
// check can take as long as one with it. Any thread may call it; it holds no
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class CheckTimeEstimate {
 public:
  using Duration = std::chrono::microseconds;

  // Starts the average at first (the time of one check at start-up).
  void Seed(Duration first) { micros_.store(first.count()); }
  // Moves the average an eighth of the way towards sample.
  void Add(Duration sample) {
    int64_t old = micros_.load();
    int64_t next;
    do {
      next = old == 0 ? sample.count() : old + (sample.count() - old) / 8;
    } while (!micros_.compare_exchange_weak(old, next));
  }
  Duration Get() const { return Duration(micros_.load()); }

 private:
  std::atomic<int64_t> micros_{0};
};
