// MutexHandle: owns one Win32 mutex handle, closed with it. The lock
// annotations go on this type, so fields can say GUARDED_BY(sessionLock) and
// clang checks every use.
#pragma once

#include "platform/handle_check.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"

class CAPABILITY("mutex") MutexHandle {
 public:
  MutexHandle() = default;
  ~MutexHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;

  // Creates the unnamed, not owned mutex; false when that failed.
  bool Create() {
    handle_ = CreateMutexA(nullptr, FALSE, nullptr);
    return handle_ != nullptr;
  }
  // A wait that does not end with the mutex held is a fault of the program,
  // never a state to serve on: it ends the process.
  void Acquire() ACQUIRE() {
    CheckHandleCall(WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0, "mutex wait");
  }
  // Takes the mutex only when that needs no wait: true when taken.
  bool TryAcquire() TRY_ACQUIRE(true) {
    const DWORD result = WaitForSingleObject(handle_, 0);
    CheckHandleCall(result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT, "mutex wait");
    return result == WAIT_OBJECT_0;
  }
  void Release() RELEASE() { CheckHandleCall(ReleaseMutex(handle_) != FALSE, "mutex release"); }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Holds a lock alone for the life of the scope: a MutexHandle, or a
// ReaderWriterLock as its writer.
template <typename Lock>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Lock& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Acquire(); }
  ~MutexLock() RELEASE() { mutex_.Release(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Lock& mutex_;
};
