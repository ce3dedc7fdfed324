// Outbox: the way out of one connection for everything but its own receive
// side. Any sender's thread hands it talk messages (OfferUnderLock, then
// WriteOffered, as LocalRoster does); the connection's processing thread
// writes its replies and whatever waits (WriteWaiting).
//
// A talk message goes straight to the socket when the socket takes it at
// once without waiting, after whatever of this connection's waited before
// it; otherwise it waits in the queue for the processing thread. So the
// queue fills only while the peer does not read, however long the
// processing thread takes to be scheduled.
// Bounded: a full or closed outbox refuses, and the sender reports the
// recipient as not reached. What it accepted goes out: Close refuses later
// messages and keeps those queued for the last WriteWaiting.
//
// Every write on the socket is made holding sendLock_, so records never
// interleave. The processing thread's writes may wait for the peer; a sender
// only ever tries the lock, so a recipient that does not read holds up
// nobody. A record that the socket took only in part has its rest written
// first by the processing thread, so it is never torn.
//
// Lifetime: a sender finds the outbox under sessionLock and, in the same
// hold, has it take the message or takes sendLock_ (OfferUnderLock); it
// writes only after letting sessionLock go (WriteOffered), still holding
// sendLock_. The connection's teardown removes the outbox under sessionLock
// (LocalRoster::Leave) and, once the processing thread has ended, waits for
// sendLock_ (WaitForSenders) before it closes the socket: a message never
// reaches a later connection that was given the same descriptor.
//
// Falling behind: with a send timeout (SetSendTimeout), a connection whose
// oldest byte not yet taken by its peer (queued here, or written and not
// acknowledged, as far as the system can tell: see SendAge) is older than
// the timeout has fallen behind. From then on every message is refused (its
// sender reports the recipient unreached), nothing more is written, and the
// processing thread, which learns it from WriteWaiting, ends the connection.
// Looked at when a message is offered, while the processing thread waits
// to write (bounded waits), and when the oldest byte is due (NextCheckMs,
// for the processing thread's idle wait).
//
// Lock order: sessionLock, then sendLock_, then lock_.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/win32.h"
#include "protocol/message.h"
#include "session/send_age.h"
#include "session/session_table.h"

class Outbox {
 public:
  static constexpr int kCapacity = 64;

  // Seconds a byte may wait for the peer before its connection has fallen
  // behind; 0: never. Process-wide; set at start-up.
  static void SetSendTimeout(int seconds);
  static int SendTimeout();

  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Creates the outbox's locks; wake is set after every message queued (the
  // owner's packetEvent) and is not owned. socket is where its messages go;
  // without one (INVALID_SOCKET) every message waits in the queue. False
  // when a lock failed.
  bool Create(EventHandle* wake, SOCKET socket = INVALID_SOCKET) {
    wake_ = wake;
    socket_ = socket;
    return sendLock_.Create() && lock_.Create();
  }

  // What a sender's hand-over came to.
  enum class Offer {
    kTaken,     // written, or queued for the processing thread
    kRefused,   // full, closed, or the socket failed
    kWriteNow,  // the sender holds the send turn: WriteOffered is next
  };

  // A sender's hand-over, first step, in the hold of sessionLock that found
  // this outbox: queues the message, refuses it, or takes the socket's send
  // turn (kWriteNow), which keeps the socket open once sessionLock is let go.
  Offer OfferUnderLock(const Message& message)
      REQUIRES_SHARED(sessionLock) NO_THREAD_SAFETY_ANALYSIS;
  // The second step after kWriteNow, with sessionLock let go: writes the
  // message without waiting (or queues what the socket does not take now)
  // and gives the send turn back. kTaken or kRefused. (The send turn spans
  // the two calls, which clang cannot follow: their bodies are not checked.)
  Offer WriteOffered(const Message& message) EXCLUDES(sessionLock, lock_) NO_THREAD_SAFETY_ANALYSIS;
  // Queues a copy of message: true; full or closed: false.
  bool Push(const Message& message) EXCLUDES(lock_);
  // Moves the oldest message into out: true; empty: false.
  bool Pop(Message& out) EXCLUDES(lock_);
  // Whether anything waits to go out (queued messages, the rest of a record
  // taken in part, or friends to tell the presence of). Every message that
  // makes it so sets wake after.
  bool HasWaiting() EXCLUDES(lock_);
  // Presence: the friend id may have come or gone, for the processing
  // thread to look up and tell (TakePresence). Noted ids wait in a set, so
  // a friend noted many times before the processing thread looks is looked
  // up once: bounded by the friends the connection watches. Any thread, in
  // a hold of sessionLock that found this outbox; nothing once closed.
  void NotePresence(const std::string& id) EXCLUDES(lock_);
  // The ids noted since the last call, in id order.
  std::vector<std::string> TakePresence() EXCLUDES(lock_);
  // Refuses every later message; what is queued stays for WriteWaiting.
  void Close() EXCLUDES(lock_);
  // The processing thread's writes: what waits when it is called (the rest
  // of a record taken in part, then the queued messages), then reply when
  // there is one. Messages queued meanwhile stay for the next call. Waits
  // for room a bounded time at once, looking at the age of what waits in
  // between; false once the connection has fallen behind (nothing more is
  // written then).
  bool WriteWaiting(const Message* reply) EXCLUDES(sendLock_, lock_);
  // The same with several messages after what waits, written as one block
  // (presence for many friends at once costs one write). With whole, *whole
  // says whether the socket took every byte of that block: only then has
  // each of its records been written whole.
  bool WriteWaiting(const std::vector<Message>& messages, bool* whole = nullptr)
      EXCLUDES(sendLock_, lock_);
  // Whether the connection has fallen behind.
  bool FellBehind() EXCLUDES(lock_);
  // Milliseconds from nowMs until the oldest byte on its way would be too
  // old (0: now), or -1 when nothing is on its way or there is no timeout.
  int64_t NextCheckMs(int64_t nowMs) EXCLUDES(lock_);
  // Returns once no sender is writing: see Lifetime above.
  void WaitForSenders() EXCLUDES(sendLock_);

 private:
  struct Queued {
    Message message;
    int64_t ms;  // when it was queued
  };

  bool PushLocked(const Message& message) REQUIRES(lock_);
  // The time of the oldest byte waiting here, -1 when none.
  int64_t OldestQueuedLocked() const REQUIRES(lock_);
  // With the send turn held: writes what waits (the rest of a record, then
  // the queue, in order) as far as the socket takes it without waiting.
  // 1: nothing waits any more; 0: the socket is full; -1: it failed.
  int DrainWithoutWaitingLocked(int64_t nowMs) REQUIRES(lock_);
  // Whether the oldest byte on its way (here or in the socket) is too old;
  // marks the outbox fallen behind when it is. Only with the send turn held
  // (no write in progress), or with atSocket false: then only what is
  // queued here is looked at.
  bool CheckAgeLocked(int64_t nowMs, bool atSocket) REQUIRES(lock_);
  // Writes the bytes, waiting for room a bounded time at once; false when
  // the connection fell behind meanwhile or the socket failed.
  bool WriteAll(const char* bytes, int length) REQUIRES(sendLock_) EXCLUDES(lock_);
  // What waits, then bytes (length n, may be 0), holding sendLock_; false
  // once the connection has fallen behind. *whole (when given) says whether
  // the socket took all n bytes.
  bool WriteWaitingThen(const char* bytes, int n, bool* whole = nullptr) REQUIRES(sendLock_)
      EXCLUDES(lock_);

  MutexHandle sendLock_ ACQUIRED_AFTER(sessionLock);
  MutexHandle lock_ ACQUIRED_AFTER(sendLock_);
  EventHandle* wake_ = nullptr;
  SOCKET socket_ = INVALID_SOCKET;
  std::deque<Queued> queue_ GUARDED_BY(lock_);
  std::string rest_ GUARDED_BY(lock_);    // unwritten end of a record taken in part
  int64_t restMs_ GUARDED_BY(lock_) = 0;  // when that record was written
  SendAge age_ GUARDED_BY(lock_);         // what the socket took, and when
  bool closed_ GUARDED_BY(lock_) = false;
  bool behind_ GUARDED_BY(lock_) = false;
  std::set<std::string> presence_ GUARDED_BY(lock_);  // friends noted, not yet looked up
};
