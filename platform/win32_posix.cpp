/*
 * Provides Win32 style threads, mutexes, events and waits on top of pthreads, with two small
 * socket calls. A handle is the address of a heap object whose kind tag tells WaitForSingleObject
 * and CloseHandle what they were given. Events and threads keep a flag under a pthread mutex, and
 * waiters sleep on a condition variable until it is set; a mutex handle wraps a recursive pthread
 * mutex. A thread object belongs to both its handle and its running thread, but a mutex or event
 * is freed at once by CloseHandle, so no thread may still be using it then.
 */
#include "platform/win32.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

namespace {

enum class Kind { kMutex, kEvent, kThread };

// Handles are read back from void* as this base, so it must stay at the start of each object. It
// has no virtual destructor: an object must be deleted through its own type.
struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  Kind kind;
};

// Recursive, like a Win32 mutex. The owner is tracked here so that a release
// by a thread that does not hold it fails without touching the pthread mutex.
struct MutexObject : KernelObject {
  MutexObject() : KernelObject(Kind::kMutex) {}
  pthread_mutex_t mutex;
  // Atomic because ReleaseMutex reads it before knowing whether the calling thread holds the
  // mutex.
  std::atomic<const void*> owner{nullptr};
  int depth = 0;  // changed only by the owner
};

// A per-thread address that names the calling thread.
const void* ThisThread() {
  // Only the address matters, and no two live threads share it; the value is never read.
  static thread_local char tag;
  return &tag;
}

struct EventObject : KernelObject {
  EventObject() : KernelObject(Kind::kEvent) {}
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manualReset = true;
  // A flag, not a count: setting an auto-reset event twice before anyone waits lets one waiter
  // through.
  bool signalled = false;
};

// Shared by the handle and by the running thread; freed by whichever lets go
// last, so a handle may be closed while its thread runs and vice versa.
struct ThreadObject : KernelObject {
  ThreadObject() : KernelObject(Kind::kThread) {}
  pthread_t thread{};
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool resumed = false;
  bool ended = false;
  // One reference for the handle and one for the running thread.
  std::atomic<int> references{2};
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
};

// Ties timed waits to the monotonic clock, the one Deadline reads, so that changing the system
// time neither shortens nor lengthens them.
void InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// The nanoseconds carry at most once, as both parts are below a second: 1500 ms from 10.7 s gives
// 11 s and 1.2 s of nanoseconds, hence 12.2 s.
timespec Deadline(DWORD milliseconds) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += milliseconds / 1000;
  t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Waits on cond under mutex until done() holds or the time runs out.
template <typename Predicate>
bool WaitFor(pthread_mutex_t* mutex, pthread_cond_t* cond, DWORD milliseconds, Predicate done) {
  if (milliseconds == INFINITE) {
    while (!done()) pthread_cond_wait(cond, mutex);
    return true;
  }
  if (milliseconds == 0) return done();  // a poll never sleeps
  const timespec deadline = Deadline(milliseconds);
  while (!done()) {
    // Looks once more at the deadline, as the flag may have been set just as the time ran out.
    // Other wake-ups, spurious ones included, go round the loop.
    if (pthread_cond_timedwait(cond, mutex, &deadline) == ETIMEDOUT) return done();
  }
  return true;
}

// The acquire-release decrement makes everything the other owner did to the object visible to the
// one that frees it.
void ReleaseThreadObject(ThreadObject* t) {
  if (t->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pthread_mutex_destroy(&t->mutex);
    pthread_cond_destroy(&t->cond);
    delete t;
  }
}

// A suspended thread already exists as a pthread and sleeps here until ResumeThread sets resumed.
// The value start returns is dropped.
void* ThreadTrampoline(void* arg) {
  auto* t = static_cast<ThreadObject*>(arg);
  pthread_mutex_lock(&t->mutex);
  while (!t->resumed) pthread_cond_wait(&t->cond, &t->mutex);
  pthread_mutex_unlock(&t->mutex);

  t->start(t->parameter);

  pthread_mutex_lock(&t->mutex);
  t->ended = true;
  pthread_cond_broadcast(&t->cond);
  pthread_mutex_unlock(&t->mutex);
  // Must follow the unlock: this may free the object, mutex included, when the handle is already
  // closed.
  ReleaseThreadObject(t);
  return nullptr;
}

DWORD WaitMutex(MutexObject* m, DWORD milliseconds) {
  int rc;
  if (milliseconds == INFINITE) {
    rc = pthread_mutex_lock(&m->mutex);
  } else if (milliseconds == 0) {
    rc = pthread_mutex_trylock(&m->mutex);
  } else {
    // pthread_mutex_timedlock measures its deadline on the realtime clock, so Deadline, which uses
    // the monotonic one, does not fit here.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(&m->mutex, &deadline);
  }
  if (rc == 0) {
    m->owner.store(ThisThread(), std::memory_order_relaxed);
    // Counts nested waits by the same thread; each needs its own ReleaseMutex.
    ++m->depth;
    return WAIT_OBJECT_0;
  }
  if (rc == EBUSY || rc == ETIMEDOUT) return WAIT_TIMEOUT;
  return WAIT_FAILED;
}

DWORD WaitEvent(EventObject* e, DWORD milliseconds) {
  pthread_mutex_lock(&e->mutex);
  const bool got = WaitFor(&e->mutex, &e->cond, milliseconds, [e] { return e->signalled; });
  // Taken back under the same lock that saw it set, so two waiters cannot both pass on one
  // SetEvent.
  if (got && !e->manualReset) e->signalled = false;
  pthread_mutex_unlock(&e->mutex);
  return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// The ended flag is never cleared, so any number of waits succeed once the thread has returned.
DWORD WaitThread(ThreadObject* t, DWORD milliseconds) {
  pthread_mutex_lock(&t->mutex);
  const bool ended = WaitFor(&t->mutex, &t->cond, milliseconds, [t] { return t->ended; });
  pthread_mutex_unlock(&t->mutex);
  return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

int WSAStartup(WORD version, LPWSADATA data) {
  // The major version is the low byte: 0x0202 is 2.2 and 0x0101 is 1.1, both accepted, while 3.0
  // is refused.
  const int major = version & 0xFF;
  const int minor = (version >> 8) & 0xFF;
  if (major > 2 || (major == 2 && minor > 2) || major < 1) return 1;
  // A peer that has gone must give an error from send, not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (data != nullptr) {
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
  }
  return 0;
}

int closesocket(SOCKET s) { return close(s) == 0 ? 0 : SOCKET_ERROR; }

HANDLE CreateThread(void*, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, DWORD* threadId) {
  auto* t = new (std::nothrow) ThreadObject;
  if (t == nullptr) return nullptr;
  pthread_mutex_init(&t->mutex, nullptr);
  InitMonotonicCond(&t->cond);
  t->start = start;
  t->parameter = parameter;
  // Set before pthread_create, since the new thread may read it at once.
  t->resumed = (creationFlags & CREATE_SUSPENDED) == 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A size below the system's least is raised to it, as Windows does.
  if (stackSize != 0 && pthread_attr_setstacksize(&attr, stackSize) != 0)
    pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
  const int rc = pthread_create(&t->thread, &attr, ThreadTrampoline, t);
  pthread_attr_destroy(&attr);
  // No thread started, so nobody holds the second reference and the object is freed directly.
  if (rc != 0) {
    pthread_mutex_destroy(&t->mutex);
    pthread_cond_destroy(&t->cond);
    delete t;
    errno = rc;  // the reason, as GetLastError would give it
    return nullptr;
  }
  if (threadId != nullptr) {
    static std::atomic<DWORD> nextId{1};
    *threadId = nextId++;
  }
  return t;
}

DWORD ResumeThread(HANDLE thread) {
  auto* object = static_cast<KernelObject*>(thread);
  if (object == nullptr || object->kind != Kind::kThread) return 0xFFFFFFFFu;
  auto* t = static_cast<ThreadObject*>(object);
  pthread_mutex_lock(&t->mutex);
  // Stands for the earlier suspend count: 1 for a thread that was still held back, 0 for one
  // already resumed, on which the call has no effect.
  const DWORD previous = t->resumed ? 0 : 1;
  t->resumed = true;
  pthread_cond_broadcast(&t->cond);
  pthread_mutex_unlock(&t->mutex);
  return previous;
}

HANDLE CreateMutexA(void*, BOOL initialOwner, const char* name) {
  if (name != nullptr) return nullptr;  // named mutexes are not supported
  auto* m = new (std::nothrow) MutexObject;
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (initialOwner) WaitMutex(m, INFINITE);
  return m;
}

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, const char* name) {
  if (name != nullptr) return nullptr;  // named events are not supported
  auto* e = new (std::nothrow) EventObject;
  if (e == nullptr) return nullptr;
  pthread_mutex_init(&e->mutex, nullptr);
  InitMonotonicCond(&e->cond);
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  return e;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  auto* o = static_cast<KernelObject*>(object);
  if (o == nullptr) return WAIT_FAILED;
  switch (o->kind) {
    case Kind::kMutex:
      return WaitMutex(static_cast<MutexObject*>(o), milliseconds);
    case Kind::kEvent:
      return WaitEvent(static_cast<EventObject*>(o), milliseconds);
    case Kind::kThread:
      return WaitThread(static_cast<ThreadObject*>(o), milliseconds);
  }
  return WAIT_FAILED;
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto* o = static_cast<KernelObject*>(mutex);
  if (o == nullptr || o->kind != Kind::kMutex) return FALSE;
  auto* m = static_cast<MutexObject*>(o);
  // Relaxed order is enough: a thread finds its own address here only if it stored it itself.
  if (m->owner.load(std::memory_order_relaxed) != ThisThread()) return FALSE;
  // Cleared while the mutex is still held; after the unlock it could wipe out the next owner's
  // mark.
  if (--m->depth == 0) m->owner.store(nullptr, std::memory_order_relaxed);
  return pthread_mutex_unlock(&m->mutex) == 0;
}

BOOL SetEvent(HANDLE event) {
  auto* o = static_cast<KernelObject*>(event);
  if (o == nullptr || o->kind != Kind::kEvent) return FALSE;
  auto* e = static_cast<EventObject*>(o);
  pthread_mutex_lock(&e->mutex);
  e->signalled = true;
  // A manual-reset event frees all its waiters; an auto-reset one wakes a single waiter, as only
  // one could take the flag.
  if (e->manualReset)
    pthread_cond_broadcast(&e->cond);
  else
    pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto* o = static_cast<KernelObject*>(event);
  if (o == nullptr || o->kind != Kind::kEvent) return FALSE;
  auto* e = static_cast<EventObject*>(o);
  pthread_mutex_lock(&e->mutex);
  // Affects later waits only and wakes nobody.
  e->signalled = false;
  pthread_mutex_unlock(&e->mutex);
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  auto* o = static_cast<KernelObject*>(object);
  if (o == nullptr) return FALSE;
  switch (o->kind) {
    case Kind::kMutex: {
      auto* m = static_cast<MutexObject*>(o);
      pthread_mutex_destroy(&m->mutex);
      delete m;
      return TRUE;
    }
    case Kind::kEvent: {
      auto* e = static_cast<EventObject*>(o);
      pthread_mutex_destroy(&e->mutex);
      pthread_cond_destroy(&e->cond);
      delete e;
      return TRUE;
    }
    case Kind::kThread: {
      auto* t = static_cast<ThreadObject*>(o);
      pthread_mutex_lock(&t->mutex);
      // Joining a running thread would block the caller until it returned, so the flag decides
      // between join and detach. Setting ended is nearly the thread's last step, so a join after
      // it is short.
      const bool ended = t->ended;
      pthread_mutex_unlock(&t->mutex);
      // An ended thread is joined so that nothing of it stays behind; a
      // running one is left to end on its own.
      if (ended)
        pthread_join(t->thread, nullptr);
      else
        pthread_detach(t->thread);
      // Gives up the handle's reference only; a thread still running keeps the object until its
      // trampoline ends.
      ReleaseThreadObject(t);
      return TRUE;
    }
  }
  return FALSE;
}
