// PasswordCheckGate: lets at most a bound of password checks run at once,
// and lets the others in one by one in the order they came, each waiting no
// longer than its own time-out. A check costs a core for its whole length,
// so a storm of log-ins queues here instead of taking the cores the relay
// needs.
//
// One process-wide object (passwordCheckGate, member_store.h); any thread may
// call it. Its lock is taken alone, and never held while a check runs.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"

class PasswordCheckGate {
 public:
  // Lets bound checks in at once (at least 1).
  explicit PasswordCheckGate(int bound);
  PasswordCheckGate(const PasswordCheckGate&) = delete;
  PasswordCheckGate& operator=(const PasswordCheckGate&) = delete;

  // Changes the bound; checks already inside stay, and waiting ones are let
  // in as the new bound allows.
  void SetBound(int bound) EXCLUDES(lock_);

  // Waits for a place after everyone who came before, at most timeoutMs
  // (INFINITE: no bound). True with a place taken, which Leave gives back;
  // false when the time ran out first, with no place taken.
  bool Enter(DWORD timeoutMs) EXCLUDES(lock_);
  // Gives back a place taken by Enter; the longest waiting check gets it.
  void Leave() EXCLUDES(lock_);

  // Checks inside now, checks waiting now, and the most that were ever
  // inside at once.
  int Inside() const EXCLUDES(lock_);
  int Waiting() const EXCLUDES(lock_);
  int MostInside() const EXCLUDES(lock_);

 private:
  struct Waiter;
  // Lets the first waiters in while there is room.
  void AdmitWaiters() REQUIRES(lock_);

  mutable MutexHandle lock_;
  int bound_ GUARDED_BY(lock_);
  int inside_ GUARDED_BY(lock_) = 0;
  int mostInside_ GUARDED_BY(lock_) = 0;
  // In order of arrival; each entry lives on its waiter's stack.
  std::deque<Waiter*> waiting_ GUARDED_BY(lock_);
};
