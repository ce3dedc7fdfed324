// EventLog: the lines that tell the operator what happened to the running
// server, one line each on standard error in one form: "tav-server: " and
// the event, with the address and the member id where there is one (never a
// password). Events strangers can cause are rate-limited here, so that every
// caller may report each occurrence.
//
// One process-wide object (eventLog) writes to standard error; tests make
// their own with a sink that keeps the lines. Any thread may call it; its
// lock is taken alone, and the sink runs after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "metrics/rate_limiter.h"
#include "platform/mutex_handle.h"

class EventLog {
 public:
  // Windows of the rate limits, in milliseconds.
  static constexpr int64_t kSeatsFullWindowMs = 1000;       // the whole server
  static constexpr int64_t kThrottledWindowMs = 60 * 1000;  // per address
  static constexpr int64_t kStruckOutWindowMs = 60 * 1000;  // per address
  static constexpr int64_t kFellBehindWindowMs = 1000;      // the whole server
  static constexpr int64_t kEvictedWindowMs = 1000;         // the whole server
  static constexpr int64_t kKeptDroppedWindowMs = 1000;     // the whole server

  using Sink = std::function<void(const std::string& line)>;
  explicit EventLog(Sink sink);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Each writes its line unless its rate limit holds it back; true when it
  // wrote. address: IPv4 in network byte order; nowMs: a monotonic clock.
  bool DatabaseLost(const std::string& error) EXCLUDES(lock_);
  bool DatabaseBack(int64_t awayMs) EXCLUDES(lock_);
  bool SeatsFull(int seats, int64_t nowMs) EXCLUDES(lock_);
  bool LoginThrottled(uint32_t address, int64_t nowMs) EXCLUDES(lock_);
  // id: the member's id as it logged in, empty when it had not.
  bool StruckOut(uint32_t address, const std::string& id, int64_t nowMs) EXCLUDES(lock_);
  // The operator ended count sessions of member id (tav-admin kick); only
  // the operator causes it, so it is not limited.
  bool SessionsEnded(const std::string& id, int count);
  // A connection that did not take its lines within timeoutSeconds is cut
  // off; id empty when it had not logged in. Lines held back are counted in
  // the next one written.
  bool FellBehind(uint32_t address, const std::string& id, int timeoutSeconds, int64_t nowMs)
      EXCLUDES(lock_);
  // The connection not logged in that waited longest was closed to make
  // room for a newer one, every place of such connections being taken.
  bool Evicted(uint32_t address, int64_t nowMs) EXCLUDES(lock_);
  // count of the lines kept for member id, the oldest, were dropped to
  // keep no more than limit (offline_lines). Lines held back are counted in
  // the next one written.
  bool KeptLinesDropped(const std::string& id, int count, int limit, int64_t nowMs) EXCLUDES(lock_);

  // An id as a line shows it: printable ASCII as it is, other bytes as \xNN.
  static std::string Printable(const std::string& id);
  static std::string AddressText(uint32_t address);

 private:
  enum class Limit { kSeatsFull, kThrottled, kStruckOut, kFellBehind, kEvicted, kKeptDropped };
  bool Let(Limit limit, uint64_t key, int64_t nowMs) EXCLUDES(lock_);
  // Whether a line of limit may be written now; *held is then how many were
  // held back since the last one written (and counted as told).
  bool LetCounting(Limit limit, int64_t nowMs, int* held) EXCLUDES(lock_);
  void Write(const std::string& event);

  Sink sink_;
  MutexHandle lock_;
  RateLimiter seatsFull_ GUARDED_BY(lock_){kSeatsFullWindowMs};
  RateLimiter throttled_ GUARDED_BY(lock_){kThrottledWindowMs};
  RateLimiter struckOut_ GUARDED_BY(lock_){kStruckOutWindowMs};
  RateLimiter fellBehind_ GUARDED_BY(lock_){kFellBehindWindowMs};
  RateLimiter evicted_ GUARDED_BY(lock_){kEvictedWindowMs};
  RateLimiter keptDropped_ GUARDED_BY(lock_){kKeptDroppedWindowMs};
  int fellBehindHeld_ GUARDED_BY(lock_) = 0;
  int evictedHeld_ GUARDED_BY(lock_) = 0;
  int keptDroppedHeld_ GUARDED_BY(lock_) = 0;
};

// Writes to standard error. Never destroyed: threads may still report while
// the process exits.
extern EventLog& eventLog;
