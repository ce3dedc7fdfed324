// The thread pool and its task handle: the contract of a thread handle,
// reuse of threads, the bound on parked ones and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <dirent.h>

#include "platform/event_handle.h"
#include "platform/pooled_thread_handle.h"
#include "platform/thread_pool.h"

namespace {

// In bytes. A parked thread serves only tasks that ask for its own stack size, so tests that
// expect reuse pass this same value and those that need a second thread pass twice it.
constexpr size_t kStack = 256 * 1024;

// The parameter must point at an atomic, since tasks on several threads add to it at once, and it
// must outlive the task.
DWORD WINAPI AddOne(LPVOID counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 0;
}

// Runs until its event is set, then counts itself.
struct Blocked {
  // One Set has to let every waiter go, including a task that reaches its Wait only after the Set:
  // a test below frees twenty tasks with a single call.
  Blocked() { EXPECT_TRUE(release.Create(true, false)); }
  EventHandle release;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

// Started rises before the wait and ended after it, so started above ended means a task is held at
// the event or on its way to or from it.
DWORD WINAPI WaitForRelease(LPVOID parameter) {
  auto* blocked = static_cast<Blocked*>(parameter);
  ++blocked->started;
  blocked->release.Wait();
  ++blocked->ended;
  return 0;
}

// The process's threads as the system counts them; -1 where it cannot tell.
int SystemThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  // Each thread is one entry named by its number; "." and ".." are skipped. Entries ".", "..",
  // "41", "42" give 2.
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

TEST(ThreadPool, TasksRunOnceEach) {
  ThreadPool pool(4);
  std::atomic<int> counter{0};
  std::vector<std::unique_ptr<PooledThreadHandle>> tasks;
  for (int i = 0; i < 100; ++i) {
    tasks.push_back(std::make_unique<PooledThreadHandle>(pool));
    ASSERT_TRUE(tasks.back()->Start(AddOne, &counter, false, kStack)) << i;
  }
  for (auto& task : tasks) task->Wait();
  EXPECT_EQ(counter.load(), 100);
}

TEST(ThreadPool, HandleKeepsTheThreadHandleContract) {
  ThreadPool pool(4);
  Blocked blocked;
  PooledThreadHandle task(pool);
  EXPECT_FALSE(task.started());
  ASSERT_TRUE(task.Start(WaitForRelease, &blocked, true, kStack));
  EXPECT_TRUE(task.started());
  EXPECT_FALSE(task.HasEnded()) << "suspended";
  // The event is not set yet, so a task that ran too early would show in started but never in
  // ended.
  EXPECT_EQ(blocked.started.load(), 0) << "a suspended task ran before its Resume";
  task.Resume();
  task.Resume();  // a second Resume is nothing
  // Holds whether or not the thread has got going since the Resume, because the task cannot end
  // before the Set.
  EXPECT_FALSE(task.HasEnded()) << "running";
  blocked.release.Set();
  task.Wait();
  EXPECT_EQ(blocked.ended.load(), 1);
  EXPECT_TRUE(task.HasEnded());
  EXPECT_TRUE(task.HasEnded()) << "stays ended";
  task.Wait();  // returns at once once ended
}

TEST(ThreadPool, HasEndedAndWaitFromAnotherThread) {
  ThreadPool pool(4);
  Blocked blocked;
  PooledThreadHandle task(pool);
  ASSERT_TRUE(task.Start(WaitForRelease, &blocked, false, kStack));
  std::atomic<bool> sawRunning{false};
  std::atomic<bool> looked{false};
  std::thread watcher([&] {
    sawRunning = !task.HasEnded();
    looked = true;
    task.Wait();
  });
  // The task cannot end before the release, so the watcher saw it running.
  while (!looked.load()) std::this_thread::yield();
  // Only after the watcher has looked: set sooner, the task could end first and sawRunning would
  // be false.
  blocked.release.Set();
  watcher.join();
  EXPECT_TRUE(sawRunning.load());
  EXPECT_TRUE(task.HasEnded());
}

TEST(ThreadPool, ThreadsAreReusedAcrossTenThousandTasks) {
  constexpr size_t kInFlight = 8;
  // A runtime may start a thread of its own with the process's first new
  // thread (the thread sanitizer's background thread): counted in first.
  std::thread([] {}).join();
  const int threadsBefore = SystemThreadCount();
  ThreadPool pool(kInFlight);
  std::atomic<int> counter{0};
  size_t mostThreads = 0;
  // 10000 / 8 is 1250 rounds of 8 tasks, exactly 10000. A kInFlight that does not divide 10000
  // would miss the total checked below.
  for (int round = 0; round < 10000 / static_cast<int>(kInFlight); ++round) {
    std::vector<std::unique_ptr<PooledThreadHandle>> tasks;
    for (size_t i = 0; i < kInFlight; ++i) {
      tasks.push_back(std::make_unique<PooledThreadHandle>(pool));
      ASSERT_TRUE(tasks.back()->Start(AddOne, &counter, false, kStack));
    }
    // The whole round is waited for before the next starts. Reuse within the bound relies on a
    // thread being parked by the time its Wait returns; otherwise a round could need a ninth
    // thread.
    for (auto& task : tasks) task->Wait();
    mostThreads = std::max(mostThreads, pool.ThreadCount());
  }
  EXPECT_EQ(counter.load(), 10000);
  EXPECT_LE(mostThreads, kInFlight);
  EXPECT_EQ(pool.ParkedCount(), pool.ThreadCount());
  if (threadsBefore >= 0) {
    // The system's count is checked beside the pool's own, so a thread the pool had lost track of
    // would show here.
    EXPECT_LE(SystemThreadCount(), threadsBefore + static_cast<int>(kInFlight));
  }
  pool.Shutdown();
  EXPECT_EQ(pool.ThreadCount(), 0u);
  if (threadsBefore >= 0) {
    // A thread the pool has waited for has returned, but the system may
    // list it for a moment longer while it unwinds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a thread that never goes into a failed check below instead of a hang.
    while (SystemThreadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_LE(SystemThreadCount(), threadsBefore) << "threads left after shutdown";
  }
}

TEST(ThreadPool, ParksUpToItsBoundAndReusesParkedThreads) {
  constexpr size_t kBound = 5;
  constexpr int kTasks = 20;
  ThreadPool pool(kBound);
  Blocked blocked;
  std::vector<std::unique_ptr<PooledThreadHandle>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(std::make_unique<PooledThreadHandle>(pool));
    // Every task blocks until the release, so no thread comes free for the next one and twenty
    // tasks need twenty threads.
    ASSERT_TRUE(tasks.back()->Start(WaitForRelease, &blocked, false, kStack));
  }
  EXPECT_EQ(pool.ThreadCount(), static_cast<size_t>(kTasks)) << "grows to what is in use";
  EXPECT_EQ(pool.ParkedCount(), 0u);
  blocked.release.Set();
  for (auto& task : tasks) task->Wait();
  // Of the twenty threads five park and fifteen end. This is read straight after the waits, so the
  // counts must be settled before a handle reports its task as ended.
  EXPECT_EQ(pool.ParkedCount(), kBound);
  EXPECT_EQ(pool.ThreadCount(), kBound) << "threads past the bound end";

  std::atomic<int> counter{0};
  tasks.clear();
  for (size_t i = 0; i < kBound; ++i) {
    tasks.push_back(std::make_unique<PooledThreadHandle>(pool));
    // Started suspended so that each task keeps its thread. Run at once, a quick AddOne could park
    // its thread again before the next Start, and neither count below would be certain.
    ASSERT_TRUE(tasks.back()->Start(AddOne, &counter, true, kStack));
  }
  EXPECT_EQ(pool.ThreadCount(), kBound) << "parked threads were not reused";
  EXPECT_EQ(pool.ParkedCount(), 0u);
  for (auto& task : tasks) task->Resume();
  for (auto& task : tasks) task->Wait();
  EXPECT_EQ(counter.load(), static_cast<int>(kBound));

  // Lowering the bound also acts on threads already parked: of five, three go and two stay, with
  // no new task needed.
  pool.SetMaxParked(2);
  EXPECT_EQ(pool.ParkedCount(), 2u);
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

TEST(ThreadPool, ParkedThreadsServeOnlyTheirStackSize) {
  ThreadPool pool(4);
  std::atomic<int> counter{0};
  {
    PooledThreadHandle task(pool);
    ASSERT_TRUE(task.Start(AddOne, &counter, false, kStack));
    task.Wait();
  }
  PooledThreadHandle other(pool);
  // The one parked thread has the smaller stack, so this task gets a new thread and the count goes
  // from 1 to 2. The next task asks for the first size again, finds that thread parked, and the
  // count stays 2.
  ASSERT_TRUE(other.Start(AddOne, &counter, false, 2 * kStack));
  other.Wait();
  EXPECT_EQ(pool.ThreadCount(), 2u);
  PooledThreadHandle same(pool);
  ASSERT_TRUE(same.Start(AddOne, &counter, false, kStack));
  same.Wait();
  EXPECT_EQ(pool.ThreadCount(), 2u);
  EXPECT_EQ(counter.load(), 3);
}

TEST(ThreadPool, HandleMayGoBeforeItsTask) {
  ThreadPool pool(4);
  Blocked blocked;
  {
    PooledThreadHandle running(pool);
    // The handle's end must not wait for the task: the release comes only after this block, so a
    // waiting destructor would hang the test.
    ASSERT_TRUE(running.Start(WaitForRelease, &blocked, false, kStack));
  }
  {
    // Never resumed: dropped unrun, and its thread goes back to the pool.
    PooledThreadHandle suspended(pool);
    ASSERT_TRUE(suspended.Start(WaitForRelease, &blocked, true, kStack));
  }
  // Must come before Shutdown, which waits for the running task and would otherwise never return.
  blocked.release.Set();
  pool.Shutdown();
  // Exactly one: 2 would mean the suspended task had run after all, 0 that Shutdown did not wait
  // for the running one.
  EXPECT_EQ(blocked.ended.load(), 1);
  EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST(ThreadPool, ShutdownWaitsForRunningTasksAndRefusesNewOnes) {
  ThreadPool pool(4);
  Blocked blocked;
  std::atomic<int> counter{0};
  PooledThreadHandle parkedFirst(pool);
  ASSERT_TRUE(parkedFirst.Start(AddOne, &counter, false, kStack));
  parkedFirst.Wait();
  PooledThreadHandle running(pool);
  // The other stack size keeps this task off the thread parked above, so Shutdown meets one idle
  // thread and one busy one.
  ASSERT_TRUE(running.Start(WaitForRelease, &blocked, false, 2 * kStack));
  std::atomic<bool> shutDown{false};
  std::thread closer([&] {
    pool.Shutdown();
    shutDown = true;
  });
  while (blocked.started.load() == 0) std::this_thread::yield();
  // True whether or not the closer has entered Shutdown yet, as the release is still to come.
  EXPECT_FALSE(running.HasEnded());
  blocked.release.Set();
  closer.join();
  EXPECT_TRUE(shutDown.load());
  // Nobody called Wait on this handle, so only Shutdown's own waiting can have made sure of the
  // end.
  EXPECT_TRUE(running.HasEnded()) << "shutdown returned before a running task ended";
  EXPECT_EQ(pool.ThreadCount(), 0u);
  PooledThreadHandle late(pool);
  EXPECT_FALSE(late.Start(AddOne, &counter, false, kStack));
  EXPECT_FALSE(late.started());
}

TEST(ThreadPool, ProcessPoolRunsTasks) {
  std::atomic<int> counter{0};
  // Built without a pool argument, unlike the handles above. The counter is a local, so the Wait
  // has to come before the test returns.
  PooledThreadHandle task;
  ASSERT_TRUE(task.Start(AddOne, &counter, false, kStack));
  task.Wait();
  EXPECT_EQ(counter.load(), 1);
}

}  // namespace
