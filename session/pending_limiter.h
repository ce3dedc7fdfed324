// PendingLimiter: how many connections from one IPv4 address are open
// without a logged-in session, so that one machine cannot hold every seat
// with connections that never log in. A connection is counted from its
// admission until it logs in or closes, whichever comes first.
//
// One process-wide object (pendingLimiter) for the connections, one for
// the TLS port's handshakes; any thread may call them. Its lock is taken
// alone or under a WaitingRoom's lock, never while another lock is held.
#pragma once

#include <cstdint>
#include <map>

#include "platform/mutex_handle.h"

class PendingLimiter {
 public:
  // Creates the lock; Created() tells whether that worked.
  PendingLimiter();
  PendingLimiter(const PendingLimiter&) = delete;
  PendingLimiter& operator=(const PendingLimiter&) = delete;
  bool Created() const { return lock_.handle() != nullptr; }
  // At most limit pending connections per address; 0 lets every one in.
  void SetLimit(int limit) EXCLUDES(lock_);
  // At most limit pending connections in all; 0 (the default): no bound.
  void SetTotalLimit(int limit) EXCLUDES(lock_);

  // Counts a new connection from address (network byte order): true. False
  // when the address already has its limit (*report is then true at most
  // once a second per address; nowMs: a monotonic clock) or all addresses
  // together have theirs.
  bool TryAdmit(uint32_t address, int64_t nowMs, bool* report) EXCLUDES(lock_);
  // The connection admitted from address logged in or closed.
  void Release(uint32_t address) EXCLUDES(lock_);
  // Pending connections from address.
  int Pending(uint32_t address) EXCLUDES(lock_);
  // Pending connections in all.
  int Total() EXCLUDES(lock_);

 private:
  struct Entry {
    int pending = 0;
    int64_t lastReportMs = -1000000;
  };
  MutexHandle lock_;
  int limit_ GUARDED_BY(lock_) = 0;
  int totalLimit_ GUARDED_BY(lock_) = 0;
  int total_ GUARDED_BY(lock_) = 0;
  // Only addresses with pending connections have an entry.
  std::map<uint32_t, Entry> entries_ GUARDED_BY(lock_);
};

// Never destroyed: threads may still use it while the process exits.
extern PendingLimiter& pendingLimiter;
