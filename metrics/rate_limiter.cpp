/*
 * Keeps one time per key and sweeps out expired ones only when a new key finds the map full.
 */
#include "metrics/rate_limiter.h"

bool RateLimiter::Allow(uint64_t key, int64_t nowMs) {
  const auto found = lastMs_.find(key);
  if (found != lastMs_.end()) {
    // With a window of 1000, a pass at 5000 refuses 5999 and allows 6000.
    if (nowMs - found->second < windowMs_) return false;
    found->second = nowMs;
    return true;
  }
  if (lastMs_.size() >= kMaxKeys) DropExpired(nowMs);
  if (lastMs_.size() >= kMaxKeys) return false;
  lastMs_.emplace(key, nowMs);
  return true;
}

void RateLimiter::DropExpired(int64_t nowMs) {
  for (auto it = lastMs_.begin(); it != lastMs_.end();) {
    if (nowMs - it->second >= windowMs_)
      it = lastMs_.erase(it);
    else
      ++it;
  }
}
