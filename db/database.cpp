#include "db/database.h"

#include <atomic>

#include "db/database_connection.h"
#include "db/database_lease.h"

MutexHandle databaseLock;
mysqlpp::Connection& databaseConnection = *new mysqlpp::Connection(true);

namespace {

constexpr unsigned kTimeoutSeconds = 3;
constexpr int kMaxPoolSize = 64;

DatabaseSettings currentSettings;

// The pool: entry 0 is databaseConnection under databaseLock; the others are
// made by the first ConnectDatabase that asks for them and, like it, never
// destroyed. Entries are written only by ConnectDatabase, before the threads
// that take leases exist.
struct PoolEntry {
  MutexHandle* lock;
  mysqlpp::Connection* connection;
};
PoolEntry pool[kMaxPoolSize] = {{&databaseLock, &databaseConnection}};
std::atomic<int> poolSize{1};
// Where the next lease starts looking, so that leases spread over the pool.
std::atomic<unsigned> nextEntry{0};

}  // namespace

void OpenDatabaseConnection(mysqlpp::Connection& connection, const DatabaseSettings& settings,
                            bool reconnect) {
  // Options apply only to the next connect, and a second connect drops
  // them: set them every time, on a closed connection.
  if (connection.connected()) connection.disconnect();
  connection.set_option(new mysqlpp::SetCharsetNameOption("binary"));
  connection.set_option(new mysqlpp::ReconnectOption(reconnect));
  connection.set_option(new mysqlpp::ConnectTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::ReadTimeoutOption(kTimeoutSeconds));
  connection.set_option(new mysqlpp::WriteTimeoutOption(kTimeoutSeconds));
  connection.connect(settings.db_name.c_str(), settings.db_host.c_str(),
                     settings.db_user.c_str(), settings.db_password.c_str());
}

void SetDatabaseSettings(const DatabaseSettings& settings) { currentSettings = settings; }

int ConnectDatabase() {
  int size = currentSettings.db_connections;
  if (size < 1) size = 1;
  if (size > kMaxPoolSize) size = kMaxPoolSize;
  for (int i = 0; i < size; ++i) {
    PoolEntry& entry = pool[i];
    if (entry.lock == nullptr) {
      entry.lock = new MutexHandle;
      entry.connection = new mysqlpp::Connection(true);
    }
    if (entry.lock->handle() == nullptr && !entry.lock->Create()) return 0;
  }
  poolSize.store(size);
  for (int i = 0; i < size; ++i) {
    MutexLock lock(*pool[i].lock);
    try {
      OpenDatabaseConnection(*pool[i].connection, currentSettings);
    } catch (const mysqlpp::Exception&) {
      return 0;
    }
  }
  return 1;
}

// Tries every connection once, from a different one each time; when all are
// busy, waits for the one it started at.
DatabaseLease::DatabaseLease() NO_THREAD_SAFETY_ANALYSIS {
  const int size = poolSize.load(std::memory_order_relaxed);
  const int first = static_cast<int>(nextEntry.fetch_add(1, std::memory_order_relaxed) %
                                     static_cast<unsigned>(size));
  for (int i = 0; i < size; ++i) {
    const PoolEntry& entry = pool[(first + i) % size];
    if (size == 1 || WaitForSingleObject(entry.lock->handle(), 0) == WAIT_OBJECT_0) {
      if (size == 1) entry.lock->Acquire();
      lock_ = entry.lock;
      connection_ = entry.connection;
      return;
    }
  }
  lock_ = pool[first].lock;
  connection_ = pool[first].connection;
  lock_->Acquire();
}

DatabaseLease::~DatabaseLease() NO_THREAD_SAFETY_ANALYSIS { lock_->Release(); }

// MySQL++ keeps the client library's handle of a connect that failed until
// the connection object goes, and ours never goes. A process that ends after
// a failed connect (start-up, tav-admin) is not leaking: tell LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmariadb.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
