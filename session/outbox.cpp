#include "session/outbox.h"

bool Outbox::Push(const Message& message) {
  {
    MutexLock hold(lock_);
    if (closed_ || static_cast<int>(queue_.size()) >= kCapacity) return false;
    queue_.push_back(message);
  }
  wake_->Set();
  return true;
}

bool Outbox::Pop(Message& out) {
  MutexLock hold(lock_);
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

bool Outbox::ResetWakeIfEmpty() {
  MutexLock hold(lock_);
  if (!queue_.empty()) return false;
  wake_->Reset();
  return true;
}

void Outbox::Close() {
  MutexLock hold(lock_);
  closed_ = true;
}
