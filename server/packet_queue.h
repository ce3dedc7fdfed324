// PacketQueue: a connection's received packets on their way from its receive
// thread to its processing thread, at most kBound of them, and the one place
// the processing thread waits for work. Three operations:
//
//   Put      (receive thread) queues a copy of a packet; waits while the
//            queue is full; false once processing has ended (StopTaking).
//   Take     (processing thread) the next piece of work: a packet, talk
//            waiting in the outbox, nothing yet, or gone once Destroy ran.
//   Destroy  (receive thread, at teardown) drops the queue and wakes the
//            processing thread, which then takes "gone".
//
// And a way around the hand-over: while the processing thread is idle
// (waiting, "SPSThread BLOCKED" said) with nothing queued, the receive
// thread may run a request itself (TryRunHere), so that the request does not
// wait for another thread to wake. Requests stay in order: only the receive
// thread queues, and it runs one only when nothing it queued is left. When
// such a request says stop, HandOverStop makes the processing thread end as
// if it had run the request itself.
//
// The lock and the wake event are the connection's packetLock and
// packetEvent, which the receive thread sets for a packet and the outbox for
// talk it queued, and a chat line's last answer from other nodes for a reply
// held back. Take resets the wake under the lock before it looks at the
// queue and asks the outbox whether talk waits (HasWaiting) and the echo
// queue whether a reply can go (DueMs), so whatever comes after the
// look sets it again: nothing is missed.
// Lock order: packetLock, then the echo queue's lock, then the outbox's
// lock; never together with sessionLock or databaseLock.
#pragma once

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"
#include "server/echo_queue.h"
#include "server/packet_buffer.h"
#include "server/raw_packet.h"
#include "session/outbox.h"

class PacketQueue {
 public:
  static constexpr int kBound = 256;
  static constexpr int64_t kLongestWaitMs = 60 * 60 * 1000;

  enum class Work {
    kPacket,      // a packet was moved out
    kTalk,        // talk messages wait in the outbox
    kEchoes,      // a reply held back in the echo queue can be written
    kNothingYet,  // nothing to do (only when Take was told not to wait)
    kGone,        // the queue was destroyed: processing ends
    kStop,        // a request run by the receive thread said stop
  };

  PacketQueue(MutexHandle& lock, EventHandle& wake) : lock_(lock), wake_(wake) {}
  ~PacketQueue() { delete buffer_; }
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Makes the buffer and the room event; the lock and the wake must exist.
  // False when the event could not be made.
  bool Create();

  bool Put(const RawPacket& packet) EXCLUDES(lock_);
  // Moves the oldest packet into out (which must be empty) or says what else
  // there is. With wait, sleeps until there is something: never kNothingYet;
  // the processing thread counts as idle while it sleeps there. A sleep
  // also ends with kTalk when the outbox's oldest byte on its way is due to
  // be looked at (Outbox::NextCheckMs), or the echo queue's oldest reply
  // is due (EchoQueue::DueMs).
  Work Take(Outbox& outbox, EchoQueue& echoes, RawPacket& out, bool wait) EXCLUDES(lock_);
  // (Receive thread.) True when the processing thread is idle, nothing is
  // queued and nothing said stop: the caller runs the request itself. The
  // processing thread stays idle meanwhile, as nothing is queued for it.
  bool TryRunHere() EXCLUDES(lock_);
  // (Receive thread.) A request run here said stop: the processing thread
  // takes kStop next, before any packet queued after it.
  void HandOverStop() EXCLUDES(lock_);
  // The processing thread takes no more: Put refuses from now on, and one
  // waiting for room returns.
  void StopTaking() EXCLUDES(lock_);
  // Drops the queue with whatever it holds. announce runs while the lock is
  // still held, so what it prints comes before anything the processing
  // thread does on seeing the queue gone.
  template <typename Announce>
  void Destroy(Announce announce) EXCLUDES(lock_) {
    {
      MutexLock hold(lock_);
      delete buffer_;
      buffer_ = nullptr;
      announce();
    }
    wake_.Set();
  }

 private:
  MutexHandle& lock_;
  EventHandle& wake_;
  EventHandle room_;  // manual reset; set when a full queue has room or taking stopped
  PacketBuffer* buffer_ GUARDED_BY(lock_) = nullptr;
  bool stopped_ GUARDED_BY(lock_) = false;
  bool idle_ GUARDED_BY(lock_) = false;  // the processing thread waits in Take
  bool stopHandedOver_ GUARDED_BY(lock_) = false;
};
