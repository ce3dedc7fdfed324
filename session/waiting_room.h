// WaitingRoom: connections that may not start yet, because their address
// (or every address together) has all its places in a PendingLimiter, wait
// here for one, each costing a descriptor and no thread. A place that frees
// goes to the oldest waiting connection that may take it, so one address's
// connections start in the order they arrived. A connection that has waited
// until its deadline is closed. Only past the room's own bounds (so many
// waiting per address, so many in all) is a connection closed at once.
//
// The room's one thread (Run, started by Start) starts the connections that
// were given a place and closes those whose deadline passed; the thread
// that frees a place (Release) only marks the next one, so it never waits
// for a connection to start. Step does one round of that work, for tests.
//
// Owns the sockets that wait, until it starts or closes them. Threads: any
// may call Enter and Release, several at once. Lock order: lock_, then the
// limiter's lock; the start function and the closes run with no lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/thread_handle.h"
#include "platform/win32.h"
#include "session/pending_limiter.h"

class WaitingRoom {
 public:
  // Starts a connection that holds a place; arrivedMs is when it came.
  using Start = void (*)(SOCKET socket, in_addr peer, int64_t arrivedMs);
  static constexpr int kDefaultWaitingPerAddress = 64;
  static constexpr int kDefaultWaiting = 1024;

  // places is the limiter whose places the room hands out. A closing is
  // said as prefix + "<address> has too many " + what + "; closing new
  // ones", at most once a second.
  WaitingRoom(PendingLimiter& places, std::string prefix, std::string what);
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Creates the lock and the wake event: false when one failed.
  bool Create();
  // At most perAddress waiting from one address and total in all; 0: none
  // may wait (over the limiter's limit is closed at once).
  void SetBounds(int perAddress, int total) EXCLUDES(lock_);
  // Starts the room's thread; false when it could not be made.
  bool StartThread();

  enum class Arrival {
    kStart,    // it holds a place now: the caller starts it
    kWaiting,  // the room holds it until its turn or its deadline
    kClosed,   // past the room's bounds: closed
  };
  // A new connection from peer at nowMs that may wait until deadlineMs (0:
  // no deadline). kWaiting and kClosed take the socket from the caller.
  Arrival Enter(SOCKET socket, in_addr peer, int64_t nowMs, int64_t deadlineMs, Start start)
      EXCLUDES(lock_);
  // A connection that held a place from address no longer does; the place
  // goes to the next waiting connection that may take it, if any.
  void Release(uint32_t address) EXCLUDES(lock_);

  // One round of the thread's work at nowMs: starts those given a place,
  // closes those whose deadline passed. The next deadline (0: none).
  int64_t Step(int64_t nowMs) EXCLUDES(lock_);

  // How many wait, in all and from address.
  int Waiting() EXCLUDES(lock_);
  int WaitingFrom(uint32_t address) EXCLUDES(lock_);

 private:
  struct Guest {
    SOCKET socket;
    in_addr peer;
    int64_t arrivedMs;
    int64_t deadlineMs;
    Start start;
  };
  using GuestList = std::list<Guest>;

  // Gives free places to waiting guests, oldest first.
  void SeatWaitingLocked() REQUIRES(lock_);
  void RemoveLocked(GuestList::iterator guest) REQUIRES(lock_);
  static DWORD WINAPI Run(LPVOID room);

  PendingLimiter& places_;
  const std::string prefix_;
  const std::string what_;
  MutexHandle lock_;
  EventHandle wake_;  // auto reset: work for the thread
  ThreadHandle thread_;
  int perAddress_ GUARDED_BY(lock_) = kDefaultWaitingPerAddress;
  int total_ GUARDED_BY(lock_) = kDefaultWaiting;
  GuestList waiting_ GUARDED_BY(lock_);  // in arrival order
  std::map<uint32_t, int> waitingFrom_ GUARDED_BY(lock_);
  std::vector<Guest> seated_ GUARDED_BY(lock_);  // given a place, to start
  int64_t lastReportMs_ GUARDED_BY(lock_) = -1000000;
};
