// ThreadPool: threads that run one task after another, so that work which
// starts and ends often (a connection's two roles) costs no thread birth and
// death. A task is handed to a parked thread of its stack size, or to a new
// one when none is parked; a thread whose task has returned parks for the
// next, unless the pool already holds its bound of parked threads, and then
// it ends. So the pool grows to what is in use and shrinks to its bound.
//
// Tasks are started through PooledThreadHandle, which owns one task's life;
// the pool owns its threads. Any thread may start tasks at once. Lock order:
// the pool's lock is taken alone, never while a task runs.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"

class ThreadPool {
 public:
  // At most maxParked threads wait parked for a task; the others end when
  // their task returns.
  explicit ThreadPool(size_t maxParked);
  // Shutdown.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process's pool, made on first use and never destroyed: a task may
  // run until the process ends.
  static ThreadPool& Process();

  // Changes the bound on parked threads; threads parked beyond it end as
  // the next tasks are handed out.
  void SetMaxParked(size_t maxParked) EXCLUDES(lock_);

  // Threads that run a task or wait parked for one (not those ending).
  size_t ThreadCount() const EXCLUDES(lock_);
  size_t ParkedCount() const EXCLUDES(lock_);

  // Ends every parked thread and waits until every thread of the pool has
  // ended, the running tasks' included; tasks started after it fail.
  // REQUIRES: no Start runs meanwhile, and no task started suspended is
  // still waiting for its Resume.
  void Shutdown() EXCLUDES(lock_);

 private:
  friend class PooledThreadHandle;
  struct Task;
  struct Worker;

  // Hands task to a thread of stackSize bytes of stack (0: the system's
  // default), which runs it once Release is called. Null when no thread
  // could be made (errno says why) or the pool is shut down.
  Worker* Acquire(size_t stackSize, std::shared_ptr<Task> task) EXCLUDES(lock_);
  // Lets worker run the task it was handed.
  static void Release(Worker* worker);
  // Called by worker once its task has returned: true when it parked, false
  // when it must end.
  bool Park(Worker* worker) EXCLUDES(lock_);
  // Waits for the ended threads and frees them.
  void Reap() EXCLUDES(lock_);
  static DWORD WINAPI WorkerMain(LPVOID worker);

  mutable MutexHandle lock_;
  size_t maxParked_ GUARDED_BY(lock_);
  bool closing_ GUARDED_BY(lock_) = false;
  // Threads that run a task or are parked.
  size_t live_ GUARDED_BY(lock_) = 0;
  std::vector<Worker*> parked_ GUARDED_BY(lock_);
  // Threads that have left the pool and are ending: waited for and freed by
  // the next Acquire or Shutdown.
  std::vector<Worker*> ended_ GUARDED_BY(lock_);
  // Every thread not yet freed, for Shutdown.
  std::vector<Worker*> all_ GUARDED_BY(lock_);
};
