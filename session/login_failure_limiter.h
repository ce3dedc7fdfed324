// LoginFailureLimiter: failed log-ins per IPv4 address, so that passwords
// cannot be guessed without limit by reconnecting. Once an address has had
// its limit of failures within a minute of its first one, it is blocked
// until that minute is over.
//
// One process-wide object (loginFailures), checked at start-up; any thread
// may call it. Its lock is taken alone, never while another lock is held.
// Addresses whose minute is over are dropped as new failures come in, so the
// table holds no more than the addresses that failed in the last minute.
#pragma once

#include <cstdint>
#include <map>

#include "platform/mutex_handle.h"

class LoginFailureLimiter {
 public:
  static constexpr int64_t kWindowMs = 60 * 1000;

  // Creates the lock; Created() tells whether that worked.
  LoginFailureLimiter();
  LoginFailureLimiter(const LoginFailureLimiter&) = delete;
  LoginFailureLimiter& operator=(const LoginFailureLimiter&) = delete;
  bool Created() const { return lock_.handle() != nullptr; }
  // Failures per minute before an address is blocked; 0 blocks none.
  void SetLimit(int limit) EXCLUDES(lock_);

  // Whether log-ins from address (network byte order) are refused at nowMs
  // (a monotonic clock).
  bool Blocked(uint32_t address, int64_t nowMs) EXCLUDES(lock_);
  // Counts a failed log-in from address.
  void RecordFailure(uint32_t address, int64_t nowMs) EXCLUDES(lock_);

 private:
  struct Window {
    int64_t startMs = 0;  // the first failure of the minute
    int failures = 0;
  };
  void DropExpired(int64_t nowMs) REQUIRES(lock_);

  MutexHandle lock_;
  int limit_ GUARDED_BY(lock_) = 0;
  std::map<uint32_t, Window> windows_ GUARDED_BY(lock_);
  int64_t lastSweepMs_ GUARDED_BY(lock_) = 0;
};

// Never destroyed: threads may still use it while the process exits.
extern LoginFailureLimiter& loginFailures;
