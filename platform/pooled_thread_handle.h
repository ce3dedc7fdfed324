// PooledThreadHandle: one task on a thread of a ThreadPool, with the
// contract of ThreadHandle: started at once or suspended until Resume, waited
// for until it has returned, asked without waiting whether it has. The thread
// is the pool's and runs other tasks after this one. Start, Resume and the
// destructor belong to the thread that owns the handle; Wait, HasEnded and
// started may be called from any thread once Start has returned. Destroying
// the handle does not stop the task: a running task ends on its own, and a
// task never resumed is dropped unrun.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/thread_pool.h"
#include "platform/win32.h"

class PooledThreadHandle {
 public:
  // Tasks go to the process's pool.
  PooledThreadHandle() : pool_(ThreadPool::Process()) {}
  explicit PooledThreadHandle(ThreadPool& pool) : pool_(pool) {}
  ~PooledThreadHandle();
  PooledThreadHandle(const PooledThreadHandle&) = delete;
  PooledThreadHandle& operator=(const PooledThreadHandle&) = delete;

  // Runs start(parameter) on a thread of the pool, at once or suspended
  // until Resume, on a thread with stackSize bytes of stack (0: the system's
  // default). False when no thread could be had; errno then says why.
  // REQUIRES: not started yet.
  bool Start(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended, size_t stackSize = 0);
  // Lets a suspended task run; nothing for one already running.
  void Resume();
  // Waits until the task has returned.
  void Wait();
  // True once the task has returned; never waits.
  bool HasEnded() const;
  bool started() const { return task_ != nullptr; }

 private:
  ThreadPool& pool_;
  std::shared_ptr<ThreadPool::Task> task_;
  // The thread holding the task until it is resumed; null after.
  ThreadPool::Worker* suspendedOn_ = nullptr;
};
