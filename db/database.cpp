#include "db/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "db/connect_failure.h"
#include "db/database_connection.h"
#include "db/database_pool.h"
#include "db/statement_outcome.h"
#include "platform/thread_handle.h"
#include "platform/win32.h"

MutexHandle databaseLock;
mysqlpp::Connection& databaseConnection = *new mysqlpp::Connection(true);

namespace {

constexpr unsigned kTimeoutSeconds = 3;
constexpr int kMaxPoolSize = 64;

DatabaseSettings currentSettings;

// A statement handed to a connection's thread, on the stack of the thread
// that asked; that thread waits on done.
struct Job {
  const std::function<void(mysqlpp::Connection&)>* statement;
  bool ok = false;                   // written before the job is handed on
  bool done = false;                 // under the entry's doneMutex
  std::condition_variable finished;  // with the entry's doneMutex
};

// One connection of the pool, the thread that runs its statements and the
// thread that wakes the threads whose statements have run. Waking a thread
// costs the waker a system call; done by the statement thread it would
// hold the connection idle each time. Made once, never destroyed: its
// threads run for the life of the process, and exit() on another thread
// must not pull the queues from under them.
struct PoolEntry {
  PoolEntry(MutexHandle* lock, mysqlpp::Connection* connection)
      : lock(lock), connection(connection) {}
  MutexHandle* lock;                // held while a statement runs
  mysqlpp::Connection* connection;  // used only holding lock
  // Each of these mutexes is taken alone.
  std::mutex queueMutex;
  std::condition_variable work;  // a job came
  std::deque<Job*> queue;        // under queueMutex: jobs to run
  std::mutex doneMutex;
  std::condition_variable ran;  // a job has run
  std::vector<Job*> ranJobs;    // under doneMutex: run, their threads not woken yet
  std::atomic<int> load{0};     // jobs queued or running
};

// Entry 0 is databaseConnection under databaseLock. Entries and their
// threads are made by ConnectDatabase, before the threads that run
// statements exist.
PoolEntry* pool[kMaxPoolSize];
std::atomic<int> poolSize{0};
std::atomic<unsigned> nextEntry{0};

DWORD WINAPI RunStatements(LPVOID parameter) {
  auto* entry = static_cast<PoolEntry*>(parameter);
  for (;;) {
    Job* job;
    {
      std::unique_lock<std::mutex> hold(entry->queueMutex);
      entry->work.wait(hold, [entry] { return !entry->queue.empty(); });
      job = entry->queue.front();
      entry->queue.pop_front();
    }
    {
      MutexLock hold(*entry->lock);
      const auto started = metrics::Clock::now();
      try {
        (*job->statement)(*entry->connection);
        job->ok = true;
        ReportStatement(started, nullptr);
      } catch (const mysqlpp::Exception& e) {
        job->ok = false;
        ReportStatement(started, &e);
      }
    }
    entry->load.fetch_sub(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> hold(entry->doneMutex);
      entry->ranJobs.push_back(job);
    }
    entry->ran.notify_one();  // no system call while the waker is busy
  }
}

DWORD WINAPI WakeAskers(LPVOID parameter) {
  auto* entry = static_cast<PoolEntry*>(parameter);
  std::vector<Job*> batch;
  for (;;) {
    std::unique_lock<std::mutex> hold(entry->doneMutex);
    entry->ran.wait(hold, [entry] { return !entry->ranJobs.empty(); });
    batch.swap(entry->ranJobs);
    for (Job* job : batch) {
      job->done = true;
      job->finished.notify_one();  // under doneMutex: the job is gone once it is released
    }
    batch.clear();
  }
}

// An idle entry when there is one (claimed, so that two callers do not pick
// the same one), else the least loaded; the search starts at a different
// entry each time. Null before the first ConnectDatabase.
PoolEntry* Pick() {
  const int size = poolSize.load(std::memory_order_acquire);
  if (size == 0) return nullptr;
  const int first = static_cast<int>(nextEntry.fetch_add(1, std::memory_order_relaxed) %
                                     static_cast<unsigned>(size));
  PoolEntry* least = pool[first];
  for (int i = 0; i < size; ++i) {
    PoolEntry* entry = pool[(first + i) % size];
    int idle = 0;
    if (entry->load.compare_exchange_strong(idle, 1, std::memory_order_relaxed)) return entry;
    if (entry->load.load(std::memory_order_relaxed) < least->load.load(std::memory_order_relaxed))
      least = entry;
  }
  least->load.fetch_add(1, std::memory_order_relaxed);
  return least;
}

}  // namespace

void OpenDatabaseConnection(mysqlpp::Connection& connection, const DatabaseSettings& settings,
                            bool reconnect) {
  if (connection.connected()) connection.disconnect();
  // The library takes a socket path that does not exist for a TCP host
  // and says "Bad character '/'"; say what is wrong instead, before any
  // option is set (a connection that never connects keeps them).
  struct stat info;
  if (settings.db_host.find('/') != std::string::npos &&
      stat(settings.db_host.c_str(), &info) != 0) {
    const std::string reason = std::strerror(errno);
    throw mysqlpp::ConnectionFailed(
        ("no socket at '" + settings.db_host + "' (" + reason + ")").c_str(), 2002);
  }
  // Options apply only to the next connect, and a second connect drops
  // them: set them every time, on a closed connection.
  connection.set_option(new mysqlpp::SetCharsetNameOption("binary"));
  connection.set_option(new mysqlpp::ReconnectOption(reconnect));
  connection.set_option(new mysqlpp::ConnectTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::ReadTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::WriteTimeoutOption(kTimeoutSeconds));
  connection.connect(settings.db_name.c_str(), settings.db_host.c_str(), settings.db_user.c_str(),
                     settings.db_password.c_str());
}

void SetDatabaseSettings(const DatabaseSettings& settings) { currentSettings = settings; }

int ConnectDatabase(std::string* reason) {
  int size = currentSettings.db_connections;
  if (size < 1) size = 1;
  if (size > kMaxPoolSize) size = kMaxPoolSize;
  for (int i = 0; i < size; ++i) {
    if (pool[i] != nullptr) continue;
    if (i == 0) {
      if (databaseLock.handle() == nullptr && !databaseLock.Create()) {
        if (reason != nullptr) *reason = "cannot create the database lock";
        return 0;
      }
      pool[i] = new PoolEntry(&databaseLock, &databaseConnection);
    } else {
      auto* lock = new MutexHandle;
      if (!lock->Create()) {
        if (reason != nullptr) *reason = "cannot create the database lock";
        return 0;
      }
      pool[i] = new PoolEntry(lock, new mysqlpp::Connection(true));
    }
    // Never waited for: they run as long as the process.
    ThreadHandle statements;
    ThreadHandle waker;
    if (!statements.Start(RunStatements, pool[i], false) ||
        !waker.Start(WakeAskers, pool[i], false)) {
      if (reason != nullptr) *reason = "cannot start the database connection's threads";
      return 0;
    }
    statements.Detach();
    waker.Detach();
  }
  if (size > poolSize.load()) poolSize.store(size, std::memory_order_release);
  for (int i = 0; i < size; ++i) {
    MutexLock lock(*pool[i]->lock);
    try {
      OpenDatabaseConnection(*pool[i]->connection, currentSettings);
    } catch (const mysqlpp::Exception& e) {
      if (reason != nullptr) *reason = DescribeConnectFailure(e, currentSettings);
      return 0;
    }
  }
  return 1;
}

bool RunOnDatabase(const std::function<void(mysqlpp::Connection&)>& statement) {
  PoolEntry* entry = Pick();
  if (entry == nullptr) return false;  // never connected: as a statement that failed
  Job job;
  job.statement = &statement;
  {
    std::lock_guard<std::mutex> hold(entry->queueMutex);
    entry->queue.push_back(&job);
  }
  entry->work.notify_one();
  std::unique_lock<std::mutex> hold(entry->doneMutex);
  job.finished.wait(hold, [&job] { return job.done; });
  return job.ok;
}

// MySQL++ keeps the client library's handle of a connect that failed until
// the connection object goes, and ours never goes. A process that ends after
// a failed connect (start-up, tav-admin) is not leaking: tell LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmariadb.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
