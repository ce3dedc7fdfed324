// SendAge: when each byte still on its way to a connection's peer was
// written, so that the age of the oldest one can be told from how many bytes
// the system says are not yet acknowledged. Writes are kept as the end offset
// of what each one took and the time it was made; the bytes acknowledged are
// the total written less what is still on the way, so every write wholly
// before that point is dropped.
//
// No lock of its own: its owner (Outbox) guards it, and asks for the oldest
// byte only while no write is in progress, so the count it gives matches
// what was recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class SendAge {
 public:
  // A write of bytes (at least 1) at nowMs (a monotonic clock).
  void Wrote(int64_t bytes, int64_t nowMs);
  // unacknowledged: the bytes the system still holds (-1: it cannot tell,
  // and everything written counts as gone). Drops the writes before them;
  // the time of the oldest write still on the way, or -1 when none is.
  int64_t OldestOnTheWay(int64_t unacknowledged);
  // The time of the oldest write not yet known to be gone, or -1: when the
  // next look at the socket may be due.
  int64_t OldestRecorded() const { return writes_.empty() ? -1 : writes_.front().ms; }
  // Whether the writes kept have grown enough that the next look at the
  // socket should drop those gone, though none of them is old yet.
  bool WantsPruning() const { return writes_.size() >= kPruneAt; }

 private:
  static constexpr size_t kPruneAt = 64;

  struct Write {
    uint64_t end;  // offset just past the write's last byte
    int64_t ms;
  };
  std::deque<Write> writes_;  // oldest first; one entry per millisecond at most
  uint64_t total_ = 0;
};
