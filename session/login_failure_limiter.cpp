/*
 * Counts failed log-ins per address in fixed one-minute windows that later failures do not extend.
 * Blocked compares the times itself, so an expired entry that no sweep has dropped yet blocks
 * nobody.
 */
#include "session/login_failure_limiter.h"

LoginFailureLimiter& loginFailures = *new LoginFailureLimiter;

LoginFailureLimiter::LoginFailureLimiter() { lock_.Create(); }

void LoginFailureLimiter::SetLimit(int limit) {
  MutexLock hold(lock_);
  limit_ = limit;
}

bool LoginFailureLimiter::Blocked(uint32_t address, int64_t nowMs) {
  MutexLock hold(lock_);
  if (limit_ <= 0) return false;
  const auto it = windows_.find(address);
  return it != windows_.end() && it->second.failures >= limit_ &&
         nowMs - it->second.startMs < kWindowMs;
}

void LoginFailureLimiter::RecordFailure(uint32_t address, int64_t nowMs) {
  MutexLock hold(lock_);
  if (limit_ <= 0) return;
  if (nowMs - lastSweepMs_ >= kWindowMs) DropExpired(nowMs);
  Window& window = windows_[address];
  // A new entry has startMs 0, so the count marks it as new: a first failure at 5000 ms starts the
  // window there, not at 0.
  if (window.failures == 0 || nowMs - window.startMs >= kWindowMs) {
    window.startMs = nowMs;
    window.failures = 0;
  }
  ++window.failures;
}

void LoginFailureLimiter::DropExpired(int64_t nowMs) {
  lastSweepMs_ = nowMs;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (nowMs - it->second.startMs >= kWindowMs)
      it = windows_.erase(it);
    else
      ++it;
  }
}
