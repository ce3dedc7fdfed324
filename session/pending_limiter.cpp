/*
 * Counts admissions per address and in total under one lock. Each successful TryAdmit needs one
 * Release, or its place stays taken.
 */
#include "session/pending_limiter.h"

PendingLimiter& pendingLimiter = *new PendingLimiter;

PendingLimiter::PendingLimiter() { lock_.Create(); }

void PendingLimiter::SetLimit(int limit) {
  MutexLock hold(lock_);
  limit_ = limit;
}

void PendingLimiter::SetTotalLimit(int limit) {
  MutexLock hold(lock_);
  totalLimit_ = limit;
}

bool PendingLimiter::TryAdmit(uint32_t address, int64_t nowMs, bool* report) {
  MutexLock hold(lock_);
  *report = false;
  if (totalLimit_ > 0 && total_ >= totalLimit_) return false;
  // A new entry starts at 0 pending, below any positive limit, so an entry created here is counted
  // at once and never left empty.
  Entry& entry = entries_[address];
  if (limit_ > 0 && entry.pending >= limit_) {
    // Refusals at 5000, 5400 and 6000 ms set *report for the first and third only.
    if (nowMs - entry.lastReportMs >= 1000) {
      entry.lastReportMs = nowMs;
      *report = true;
    }
    return false;
  }
  ++entry.pending;
  ++total_;
  return true;
}

void PendingLimiter::Release(uint32_t address) {
  MutexLock hold(lock_);
  const auto it = entries_.find(address);
  if (it == entries_.end() || it->second.pending <= 0) return;
  --total_;
  if (--it->second.pending <= 0) entries_.erase(it);
}

int PendingLimiter::Pending(uint32_t address) {
  MutexLock hold(lock_);
  const auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.pending;
}

int PendingLimiter::Total() {
  MutexLock hold(lock_);
  return total_;
}
