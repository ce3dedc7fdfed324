// ReaderWriterLock: a lock that many readers hold at once and a writer
// alone, for a table that is read far more often than it changes. Not
// recursive. Writers go first when both wait, so a steady stream of readers
// never shuts a writer out. MutexLock (exclusive) and ReaderLock (shared)
// hold it for a scope.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "platform/handle_check.h"
#include "platform/thread_annotations.h"

class CAPABILITY("mutex") ReaderWriterLock {
 public:
  ReaderWriterLock() = default;
  ~ReaderWriterLock() {
#if !defined(_WIN32)
    if (created_) pthread_rwlock_destroy(&lock_);
#endif
  }
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  // False when the lock could not be made.
  bool Create() {
#if defined(_WIN32)
    InitializeSRWLock(&lock_);
    created_ = true;
#else
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    created_ = pthread_rwlock_init(&lock_, &attr) == 0;
    pthread_rwlockattr_destroy(&attr);
#endif
    return created_;
  }
  bool created() const { return created_; }

#if defined(_WIN32)
  void Acquire() ACQUIRE() { AcquireSRWLockExclusive(&lock_); }
  void Release() RELEASE() { ReleaseSRWLockExclusive(&lock_); }
  void AcquireShared() ACQUIRE_SHARED() { AcquireSRWLockShared(&lock_); }
  void ReleaseShared() RELEASE_SHARED() { ReleaseSRWLockShared(&lock_); }
#else
  void Acquire() ACQUIRE() { CheckHandleCall(pthread_rwlock_wrlock(&lock_) == 0, "write lock"); }
  void Release() RELEASE() { CheckHandleCall(pthread_rwlock_unlock(&lock_) == 0, "unlock"); }
  void AcquireShared() ACQUIRE_SHARED() {
    CheckHandleCall(pthread_rwlock_rdlock(&lock_) == 0, "read lock");
  }
  void ReleaseShared() RELEASE_SHARED() {
    CheckHandleCall(pthread_rwlock_unlock(&lock_) == 0, "unlock");
  }
#endif

 private:
#if defined(_WIN32)
  SRWLOCK lock_;
#else
  pthread_rwlock_t lock_;
#endif
  bool created_ = false;
};

// Holds a ReaderWriterLock shared for the life of the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(ReaderWriterLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.AcquireShared();
  }
  ~ReaderLock() RELEASE() { lock_.ReleaseShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  ReaderWriterLock& lock_;
};
