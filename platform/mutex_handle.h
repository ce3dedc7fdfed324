// A process-wide Win32 mutex handle that the compiler can reason about: the
// lock annotations go on this type, so fields can say GUARDED_BY(sessionLock).
#pragma once

#include "platform/thread_annotations.h"
#include "platform/win32.h"

class CAPABILITY("mutex") MutexHandle {
 public:
  // Creates the unnamed, not owned mutex; false when that failed.
  bool Create() {
    handle_ = CreateMutexA(nullptr, FALSE, nullptr);
    return handle_ != nullptr;
  }
  void Acquire() ACQUIRE() { WaitForSingleObject(handle_, INFINITE); }
  void Release() RELEASE() { ReleaseMutex(handle_); }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Holds a MutexHandle for the life of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(MutexHandle& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Acquire();
  }
  ~MutexLock() RELEASE() { mutex_.Release(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  MutexHandle& mutex_;
};
