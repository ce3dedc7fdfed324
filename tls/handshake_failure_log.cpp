/*
 * Keeps the monotonic time of each address's last line under one lock, and prints after releasing
 * it.
 */
#include "tls/handshake_failure_log.h"

#include <cstdio>
#include <iterator>

namespace {

bool WithinASecond(const timespec& earlier, const timespec& now) {
  const long long ns =
      (now.tv_sec - earlier.tv_sec) * 1000000000LL + (now.tv_nsec - earlier.tv_nsec);
  // Negative when another thread stored a later time first; that counts as within.
  return ns < 1000000000LL;
}

}  // namespace

HandshakeFailureLog::HandshakeFailureLog() { lock_.Create(); }

HandshakeFailureLog::~HandshakeFailureLog() = default;  // the lock closes with its handle

bool HandshakeFailureLog::Report(in_addr peer, const std::string& reason) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  {
    MutexLock hold(lock_);
    const auto found = lastLine_.find(peer.s_addr);
    // A refused report leaves the stored time alone: of failures at 0, 0.6 and 1.1 s, the first
    // and third are written.
    if (found != lastLine_.end() && WithinASecond(found->second, now)) return false;
    // Entries under a second old stay, so the map can still grow past the limit.
    if (lastLine_.size() > kPruneAbove) {
      for (auto it = lastLine_.begin(); it != lastLine_.end();)
        it = WithinASecond(it->second, now) ? std::next(it) : lastLine_.erase(it);
    }
    lastLine_[peer.s_addr] = now;
  }
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer, address, sizeof address);
  std::fprintf(stderr, "TLS handshake from %s failed: %s\n", address, reason.c_str());
  return true;
}
