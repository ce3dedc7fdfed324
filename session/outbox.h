// Outbox: the way out of one connection for everything but its own receive
// side. Any sender's thread hands it talk messages (Deliver); the
// connection's processing thread writes its replies and whatever waits
// (WriteWaiting).
//
// A talk message goes straight to the socket when nothing of this
// connection's is waiting to go out and the socket takes it at once without
// waiting; otherwise it waits in the queue for the processing thread.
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
// Lifetime: a sender finds the outbox under sessionLock and takes sendLock_
// before letting sessionLock go. The receive thread unregisters the outbox
// under sessionLock and, once the processing thread has ended, waits for
// sendLock_ (WaitForSenders) before it closes the socket: a message never
// reaches a later connection that was given the same descriptor.
//
// Lock order: sessionLock, then sendLock_, then lock_.
#pragma once

#include <deque>
#include <string>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/win32.h"
#include "protocol/message.h"
#include "session/session_table.h"

class Outbox {
 public:
  static constexpr int kCapacity = 64;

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

  // A sender's hand-over, called holding sessionLock shared, which it lets go:
  // true when the message was written or queued, false when it was refused
  // (full, closed, or the socket failed).
  bool Deliver(const Message& message) RELEASE_SHARED(sessionLock);
  // Queues a copy of message: true; full or closed: false.
  bool Push(const Message& message) EXCLUDES(lock_);
  // Moves the oldest message into out: true; empty: false.
  bool Pop(Message& out) EXCLUDES(lock_);
  // Resets wake when nothing waits to go out, under the outbox's lock, so a
  // message that comes after sets it again: true when it was reset.
  bool ResetWakeIfEmpty() EXCLUDES(lock_);
  // Refuses every later message; what is queued stays for WriteWaiting.
  void Close() EXCLUDES(lock_);
  // The processing thread's writes: what waits when it is called (the rest
  // of a record taken in part, then the queued messages), then reply when
  // there is one. Messages queued meanwhile stay for the next call.
  void WriteWaiting(const Message* reply) EXCLUDES(sendLock_, lock_);
  // Returns once no sender is writing: see Lifetime above.
  void WaitForSenders() EXCLUDES(sendLock_);

 private:
  bool PushLocked(const Message& message) REQUIRES(lock_);

  MutexHandle sendLock_ ACQUIRED_AFTER(sessionLock);
  MutexHandle lock_ ACQUIRED_AFTER(sendLock_);
  EventHandle* wake_ = nullptr;
  SOCKET socket_ = INVALID_SOCKET;
  std::deque<Message> queue_ GUARDED_BY(lock_);
  std::string rest_ GUARDED_BY(lock_);  // unwritten end of a record taken in part
  bool closed_ GUARDED_BY(lock_) = false;
};
