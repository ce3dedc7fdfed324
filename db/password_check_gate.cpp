#include "db/password_check_gate.h"

#include <algorithm>

#include "platform/event_handle.h"
#include "platform/handle_check.h"

// A check waiting for its place. admitted is set, under the gate's lock,
// when the place is given to it; the waiter reads it under the lock too, so
// a place given just as its time ran out is still taken.
struct PasswordCheckGate::Waiter {
  EventHandle admitted;
  bool entered = false;
};

PasswordCheckGate::PasswordCheckGate(int bound) : bound_(std::max(bound, 1)) {
  CheckHandleCall(lock_.Create(), "password check gate lock");
}

void PasswordCheckGate::SetBound(int bound) {
  MutexLock hold(lock_);
  bound_ = std::max(bound, 1);
  AdmitWaiters();
}

bool PasswordCheckGate::Enter(DWORD timeoutMs) {
  Waiter self;
  {
    MutexLock hold(lock_);
    if (waiting_.empty() && inside_ < bound_) {
      mostInside_ = std::max(mostInside_, ++inside_);
      return true;
    }
    if (timeoutMs == 0 || !self.admitted.Create(true, false)) return false;
    waiting_.push_back(&self);
  }
  self.admitted.WaitFor(timeoutMs);
  MutexLock hold(lock_);
  if (self.entered) return true;
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
  return false;
}

void PasswordCheckGate::Leave() {
  MutexLock hold(lock_);
  --inside_;
  AdmitWaiters();
}

void PasswordCheckGate::AdmitWaiters() {
  while (!waiting_.empty() && inside_ < bound_) {
    Waiter* const first = waiting_.front();
    waiting_.pop_front();
    mostInside_ = std::max(mostInside_, ++inside_);
    first->entered = true;
    first->admitted.Set();
  }
}

int PasswordCheckGate::Inside() const {
  MutexLock hold(lock_);
  return inside_;
}

int PasswordCheckGate::Waiting() const {
  MutexLock hold(lock_);
  return static_cast<int>(waiting_.size());
}

int PasswordCheckGate::MostInside() const {
  MutexLock hold(lock_);
  return mostInside_;
}
