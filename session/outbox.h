// Outbox: the talk messages waiting to go out on one connection. Any sender's
// thread may Push; only the connection's own processing thread takes them and
// writes them to its socket. Bounded: a full or closed outbox refuses, and
// the sender reports the recipient as not reached. What it accepted goes out:
// Close refuses later messages and keeps those queued for the last Pops.
// Its lock is a leaf: nothing is taken under it.
#pragma once

#include <deque>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "protocol/message.h"
#include "session/session_table.h"

class Outbox {
 public:
  static constexpr int kCapacity = 64;

  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Creates the outbox's lock; wake is set after every accepted Push (the
  // owner's packetEvent) and is not owned. False when the lock failed.
  bool Create(EventHandle* wake) {
    wake_ = wake;
    return lock_.Create();
  }

  // Queues a copy of message: true; full or closed: false.
  bool Push(const Message& message);
  // Moves the oldest message into out: true; empty: false.
  bool Pop(Message& out);
  // Resets wake when nothing is queued, under the outbox's lock, so a Push
  // that comes after sets it again: true when it was reset.
  bool ResetWakeIfEmpty();
  // Refuses every later Push; what is queued stays for Pop.
  void Close();

 private:
  MutexHandle lock_ ACQUIRED_AFTER(sessionLock);
  EventHandle* wake_ = nullptr;
  std::deque<Message> queue_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};
