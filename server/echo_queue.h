// EchoQueue: a connection's replies held back behind a chat line whose
// recipients on other nodes of the cluster have not all answered yet. The
// sender's next lines go on meanwhile, so that a line to another node costs
// its sender no round trip, and every reply still goes out in the order of
// its request: a reply made while something waits here waits behind it.
// Requests other than chat lines are run once the queue is empty (WriteAll
// first), so that what they change and write follows every line before.
//
// Threads: whichever thread runs the connection's requests pushes (the
// processing thread, or the receive thread while that one is idle), and
// either writes what is ready; the processing thread also does when woken
// for it (a line's last answer sets the connection's wake, and its idle
// wait ends at the oldest line's deadline: DueMs). Writes are made holding
// the queue's lock, so replies never pass each other.
// Lock order: packetLock, then the queue's lock, then the outbox's locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"
#include "protocol/message.h"
#include "requests/pending_echo.h"
#include "session/outbox.h"

class EchoQueue {
 public:
  // Told of each reply as it is written (the console's "Respond:" line).
  using Said = void (*)(const Message& reply);

  EchoQueue() = default;
  EchoQueue(const EchoQueue&) = delete;
  EchoQueue& operator=(const EchoQueue&) = delete;

  // Makes the lock: false when that failed.
  bool Create() { return lock_.Create(); }

  // Whether nothing waits; without the lock (a chat line asks it each time).
  // Only the thread running requests pushes, so to that thread an empty
  // queue stays empty until it pushes.
  bool Empty() const { return size_.load(std::memory_order_acquire) == 0; }
  // Queues a line's echo still to come, or a reply already made, behind
  // what waits. True when nothing waited before it.
  bool Push(std::unique_ptr<PendingEcho> echo) EXCLUDES(lock_);
  bool Push(const Message& reply) EXCLUDES(lock_);
  // Writes every reply at the front that is ready, in order; false once
  // the connection has fallen behind (nothing more is written then).
  bool WriteReady(Outbox& outbox, Said said) EXCLUDES(lock_);
  // Waits until everything queued is ready and writes it all: false once
  // the connection has fallen behind.
  bool WriteAll(Outbox& outbox, Said said) EXCLUDES(lock_);
  // Milliseconds from now until the reply at the front is ready at the
  // latest (0: it can be written now); -1 when nothing waits.
  int64_t DueMs() EXCLUDES(lock_);

 private:
  struct Entry {
    std::unique_ptr<PendingEcho> echo;  // null: reply is made
    Message reply;
  };
  bool PushEntry(Entry entry) EXCLUDES(lock_);

  MutexHandle lock_;
  std::deque<Entry> entries_ GUARDED_BY(lock_);
  std::atomic<size_t> size_{0};  // entries_.size(), changed in the lock's hold
};
