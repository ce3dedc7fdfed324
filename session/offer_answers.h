// OfferAnswers: what the other nodes of a cluster answered to the offers of
// one chat line (one offer to each node that has one of its recipients),
// filled in as the answers come and read by the connection that sent the
// line. The line is settled once every offer is answered or its deadline
// has passed. Close fixes the result: an answer that comes after it changes
// nothing, so what the sender was told stays true. (An answer after the
// deadline and before Close still counts: a node says it took a line only
// once it did.)
//
// Threads: answers come on the cluster's delivery thread; the sender's
// connection threads look and wait. wake (not owned, may be null) is set
// when the last answer comes, so that a thread waiting on it (the sender's
// processing thread) writes the echo then rather than at the deadline; it
// is set in the lock's hold and never after Close, so the event may go with
// its owner once Close has returned. The lock is taken last of all but for
// that event's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"

class OfferAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  // recipients: the line's recipients offered elsewhere (answers name them
  // by index), the deadline of its wait.
  OfferAnswers(size_t recipients, Clock::time_point deadline, EventHandle* wake);
  OfferAnswers(const OfferAnswers&) = delete;
  OfferAnswers& operator=(const OfferAnswers&) = delete;
  // Makes the lock and the event: false when one could not be made.
  bool Create();

  // A line whose answers are all in already: taken[i] for recipient i.
  // Null when a lock or event could not be made.
  static std::shared_ptr<OfferAnswers> Answered(const std::vector<bool>& taken);

  // How many answers are awaited in all; once, before the first can come.
  void Expect(int offers) EXCLUDES(lock_);
  // One node's answer for recipient index: taken or not. True when it was
  // the last one awaited. After Close, or for an index out of range,
  // nothing changes (false).
  bool Answer(size_t index, bool taken) EXCLUDES(lock_);
  // An offer that could not be sent counts as answered "not taken".
  bool Unsent() EXCLUDES(lock_);
  // Every offer answered, or now past the deadline.
  bool Settled(Clock::time_point now) EXCLUDES(lock_);
  Clock::time_point Deadline() const { return deadline_; }
  // Waits until settled.
  void Wait() EXCLUDES(lock_);
  // Fixes the result (see above) and returns it: element i says whether a
  // node took recipient i's talk. wake is not touched from then on.
  std::vector<bool> Close() EXCLUDES(lock_);

 private:
  // Counts an answer; true when it was the last.
  bool CountLocked() REQUIRES(lock_);

  const Clock::time_point deadline_;
  MutexHandle lock_;
  EventHandle* wake_ GUARDED_BY(lock_);
  EventHandle answered_;  // manual reset; set with the last answer
  std::vector<bool> taken_ GUARDED_BY(lock_);
  int unanswered_ GUARDED_BY(lock_) = 0;
  bool closed_ GUARDED_BY(lock_) = false;
};
