#include "platform/console.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/console_batch.h"
#include "platform/console_output.h"
#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"
#include "platform/thread_handle.h"

namespace {

// How long the writer lets lines gather once it is awake, and how many such
// rounds with nothing to write before it sleeps until the next line. One:
// a writer that kept waking every millisecond through a quiet spell would
// cost a server with a line now and then (a client trying passwords, say)
// a thousand wake-ups a second, several per cent of a core on a busy
// machine; a writer that sleeps costs the next line's writer one wake-up.
// Lines that keep coming find it awake and go out in batches as before.
constexpr long kGatherNanos = 1000 * 1000;
constexpr int kIdleRounds = 1;

// Made once and never destroyed, so that lines written while the process
// exits still find it.
class Console {
 public:
  Console() {
    // Failures leave the console writing each text itself (see Write).
    ready_ = writeLock_.Create() && lock_.Create() && wake_.Create(false, false) &&
             writer_.Start(&Console::Run, this, false);
  }

  void Write(const std::string& text) {
    if (!ready_) {
      console_output::WriteAll(text);
      return;
    }
    bool wake;
    {
      MutexLock hold(lock_);
      pending_ += text;
      wake = asleep_;
      asleep_ = false;
    }
    if (wake) wake_.Set();
  }

  void Flush() {
    if (!ready_) return;
    MutexLock writing(writeLock_);
    WriteBatch();
  }

 private:
  static DWORD WINAPI Run(LPVOID self) {
    static_cast<Console*>(self)->Loop();
    return 0;
  }

  void Loop() {
    int idle = 0;
    for (;;) {
      bool wrote;
      {
        MutexLock writing(writeLock_);
        wrote = WriteBatch();
      }
      idle = wrote ? 0 : idle + 1;
      if (idle >= kIdleRounds) {
        bool sleep;
        {
          MutexLock hold(lock_);
          sleep = pending_.empty();
          if (sleep) asleep_ = true;
        }
        // The next line wakes it and is written at once.
        if (sleep) wake_.Wait();
        idle = 0;
        continue;
      }
      console_output::Pause(kGatherNanos);
    }
  }

  // Writes what has come so far: true when there was something.
  bool WriteBatch() REQUIRES(writeLock_) {
    {
      MutexLock hold(lock_);
      if (pending_.empty()) return false;
      batch_.swap(pending_);
    }
    console_output::WriteAll(batch_);
    batch_.clear();
    return true;
  }

  bool ready_ = false;
  // Held while a batch is taken and written, so batches keep their order.
  MutexHandle writeLock_;
  MutexHandle lock_ ACQUIRED_AFTER(writeLock_);
  EventHandle wake_;  // auto reset: a line for a sleeping writer
  ThreadHandle writer_;
  std::string pending_ GUARDED_BY(lock_);
  bool asleep_ GUARDED_BY(lock_) = false;
  std::string batch_ GUARDED_BY(writeLock_);
};

Console* console = nullptr;
std::once_flag made;
std::atomic<bool> enabled{true};

// The calling thread's ConsoleBatch, while one lives: what it keeps. The
// text's room stays with the thread, so batches after the first allocate
// nothing.
struct Batch {
  bool open = false;
  std::string kept;
};
thread_local Batch batch;

Console& TheConsole() {
  std::call_once(made, [] {
    console = new Console;
    std::atexit([] { console->Flush(); });
  });
  return *console;
}

}  // namespace

void ConsoleWrite(const std::string& text) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  if (batch.open) {
    batch.kept += text;
    return;
  }
  TheConsole().Write(text);
}

ConsoleBatch::ConsoleBatch() {
  batch.open = true;
  batch.kept.clear();
}

ConsoleBatch::~ConsoleBatch() {
  if (batch.open) End(std::string());
}

void ConsoleBatch::End(const std::string& first) {
  batch.open = false;
  if (enabled.load(std::memory_order_relaxed)) batch.kept.insert(0, first);
  if (!batch.kept.empty()) TheConsole().Write(batch.kept);
  batch.kept.clear();
}

void SetConsoleEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

void ConsoleFlush() {
  if (console != nullptr) TheConsole().Flush();
}
