// Lock orders for the lock-order check (lock_order_test.sh): each case is
// compiled alone, with CASE_ set to its name, under the project's lock
// analysis flags. The "refused" ones take two locks against their declared
// order and must not compile.
#include "db/database.h"
#include "platform/mutex_handle.h"
#include "platform/reader_writer_lock.h"
#include "session/session_table.h"

MutexHandle first;
MutexHandle second ACQUIRED_AFTER(first);
MutexHandle outer ACQUIRED_BEFORE(first);

#if defined(CASE_in_order)
void Take() {
  MutexLock<MutexHandle> a(first);
  MutexLock<MutexHandle> b(second);
}
#elif defined(CASE_after_reversed)
void Take() {
  MutexLock<MutexHandle> b(second);
  MutexLock<MutexHandle> a(first);
}
#elif defined(CASE_before_reversed)
void Take() {
  MutexLock<MutexHandle> a(first);
  MutexLock<MutexHandle> o(outer);
}
#elif defined(CASE_database_then_sessions)
void Take() {
  MutexLock<MutexHandle> database(databaseLock);
  ReaderLock sessions(sessionLock);
}
#elif defined(CASE_sessions_then_database)
void Take() {
  ReaderLock sessions(sessionLock);
  MutexLock<MutexHandle> database(databaseLock);
}
#else
#error "no CASE_ given"
#endif
