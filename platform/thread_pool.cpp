#include "platform/thread_pool.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/handle_check.h"
#include "platform/pooled_thread_handle.h"

// A task's state, shared by its handle and the thread that runs it, so that
// either may go first. cancelled is written before the worker is released
// and read after; done is set once the task has returned (or was dropped).
struct ThreadPool::Task {
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  bool cancelled = false;
  EventHandle done;
};

// One thread of the pool. task and exit are written by the thread that
// hands the worker out (under the pool's lock, or after taking it off the
// parked list) before wake is set, and read by the worker after its wait on
// wake: the event orders them, so they need no lock of their own.
struct ThreadPool::Worker {
  ThreadPool* pool = nullptr;
  size_t stackSize = 0;
  HANDLE thread = nullptr;
  EventHandle wake;  // auto-reset: one wake per task
  std::shared_ptr<Task> task;
  bool exit = false;
};

ThreadPool::ThreadPool(size_t maxParked) : maxParked_(maxParked) {
  CheckHandleCall(lock_.Create(), "thread pool lock");
}

ThreadPool::~ThreadPool() { Shutdown(); }

ThreadPool& ThreadPool::Process() {
  // Never destroyed: connection tasks may still run while the process ends.
  static ThreadPool* const pool = new ThreadPool(256);
  return *pool;
}

void ThreadPool::SetMaxParked(size_t maxParked) {
  std::vector<Worker*> surplus;
  {
    MutexLock hold(lock_);
    maxParked_ = maxParked;
    while (parked_.size() > maxParked_) {
      surplus.push_back(parked_.back());
      parked_.pop_back();
      --live_;
      ended_.push_back(surplus.back());
    }
  }
  for (Worker* worker : surplus) {
    worker->exit = true;
    worker->wake.Set();
  }
}

size_t ThreadPool::ThreadCount() const {
  MutexLock hold(lock_);
  return live_;
}

size_t ThreadPool::ParkedCount() const {
  MutexLock hold(lock_);
  return parked_.size();
}

void ThreadPool::Shutdown() {
  std::vector<Worker*> parked;
  {
    MutexLock hold(lock_);
    closing_ = true;
    parked.swap(parked_);
    live_ -= parked.size();
    ended_.insert(ended_.end(), parked.begin(), parked.end());
  }
  for (Worker* worker : parked) {
    worker->exit = true;
    worker->wake.Set();
  }
  // The running threads see closing_ once their task returns, and end.
  std::vector<Worker*> all;
  {
    MutexLock hold(lock_);
    all.swap(all_);
    ended_.clear();
  }
  for (Worker* worker : all) {
    CheckHandleCall(WaitForSingleObject(worker->thread, INFINITE) == WAIT_OBJECT_0, "thread wait");
    CloseHandle(worker->thread);
    delete worker;
  }
}

ThreadPool::Worker* ThreadPool::Acquire(size_t stackSize, std::shared_ptr<Task> task) {
  Reap();
  {
    MutexLock hold(lock_);
    if (closing_) {
      errno = EINVAL;
      return nullptr;
    }
    // The most recently parked thread first: its stack is the warmest.
    for (size_t i = parked_.size(); i-- > 0;) {
      Worker* worker = parked_[i];
      if (worker->stackSize != stackSize) continue;
      parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
      worker->task = std::move(task);
      return worker;
    }
    ++live_;
  }
  auto* worker = new Worker;
  worker->pool = this;
  worker->stackSize = stackSize;
  worker->task = std::move(task);
  // The size is the stack's reserved range, not memory committed up front,
  // as for every thread the server makes (see ThreadHandle::Start).
  if (worker->wake.Create(false, false))
    worker->thread = CreateThread(nullptr, stackSize, WorkerMain, worker,
                                  stackSize != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (worker->thread == nullptr) {
    const int reason = errno;
    delete worker;
    MutexLock hold(lock_);
    --live_;
    errno = reason;
    return nullptr;
  }
  MutexLock hold(lock_);
  all_.push_back(worker);
  return worker;
}

void ThreadPool::Release(Worker* worker) { worker->wake.Set(); }

bool ThreadPool::Park(Worker* worker) {
  MutexLock hold(lock_);
  if (!closing_ && parked_.size() < maxParked_) {
    parked_.push_back(worker);
    return true;
  }
  --live_;
  // After Shutdown has begun, it waits for this thread itself.
  if (!closing_) ended_.push_back(worker);
  return false;
}

void ThreadPool::Reap() {
  std::vector<Worker*> ended;
  {
    MutexLock hold(lock_);
    if (closing_ || ended_.empty()) return;
    ended.swap(ended_);
    for (Worker* worker : ended) all_.erase(std::find(all_.begin(), all_.end(), worker));
  }
  for (Worker* worker : ended) {
    // An ended thread has at most its last lines to run.
    CheckHandleCall(WaitForSingleObject(worker->thread, INFINITE) == WAIT_OBJECT_0, "thread wait");
    CloseHandle(worker->thread);
    delete worker;
  }
}

DWORD WINAPI ThreadPool::WorkerMain(LPVOID parameter) {
  Worker* const worker = static_cast<Worker*>(parameter);
  ThreadPool* const pool = worker->pool;
  for (;;) {
    worker->wake.Wait();
    if (worker->exit) return 0;
    std::shared_ptr<Task> task = std::move(worker->task);
    if (!task->cancelled) task->start(task->parameter);
    // Parked before the task is reported done, so that whoever waited for
    // it finds the thread back in the pool. From Park on the worker may be
    // handed a new task or freed: only the locals are touched after it.
    const bool parked = pool->Park(worker);
    task->done.Set();
    task.reset();
    if (!parked) return 0;
  }
}

PooledThreadHandle::~PooledThreadHandle() {
  if (suspendedOn_ == nullptr) return;
  task_->cancelled = true;
  Resume();
}

bool PooledThreadHandle::Start(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended,
                               size_t stackSize) {
  auto task = std::make_shared<ThreadPool::Task>();
  if (!task->done.Create(true, false)) return false;
  task->start = start;
  task->parameter = parameter;
  ThreadPool::Worker* const worker = pool_.Acquire(stackSize, task);
  if (worker == nullptr) return false;
  task_ = std::move(task);
  if (suspended) {
    suspendedOn_ = worker;
  } else {
    ThreadPool::Release(worker);
  }
  return true;
}

void PooledThreadHandle::Resume() {
  if (suspendedOn_ == nullptr) return;
  ThreadPool::Worker* const worker = suspendedOn_;
  suspendedOn_ = nullptr;
  ThreadPool::Release(worker);
}

void PooledThreadHandle::Wait() { task_->done.Wait(); }

bool PooledThreadHandle::HasEnded() const { return task_->done.WaitFor(0); }
