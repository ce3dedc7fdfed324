// ProxyIntake: reads the PROXY protocol header that a trusted load balancer
// sends first on each of its connections, then hands the socket on with the
// address the header names, as the accept loop hands on an accepted socket:
//
//   accept thread --Intercept--> inbox --> intake thread: wait, peek, consume the header
//                                          --handover(socket, client's address)--> usual start
//
// The accept thread never waits here: Intercept only queues the socket. One
// intake thread per port owns every connection whose header it is still
// reading; it consumes the header's bytes and not one more, so the client's
// own bytes (a request, or a TLS handshake) stay on the socket for whoever
// reads next. A connection that sends no whole header within the deadline,
// or a broken one, is closed with a line on standard error (at most one a
// second: whoever can reach the port from a trusted address can cause them);
// one closed before its first byte, a balancer's health check that only
// connects, is closed without a word.
// handover runs on the intake thread and owns the socket from then on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"
#include "platform/thread_handle.h"
#include "platform/win32.h"
#include "proxy/address_ranges.h"

class ProxyIntake {
 public:
  using Handover = void (*)(SOCKET socket, in_addr client);
  static constexpr int kHeaderDeadlineMs = 5000;
  // Connections whose header is being read at once; past it, new ones from
  // the load balancers are closed at accept.
  static constexpr size_t kMaxHeld = 1024;

  // prefix starts each standard-error line ("" for the plain port,
  // "TLS port: " for the other).
  ProxyIntake(std::string prefix, Handover handover, int deadlineMs = kHeaderDeadlineMs);
  // Stops the thread and closes the connections it still holds.
  ~ProxyIntake();
  ProxyIntake(const ProxyIntake&) = delete;
  ProxyIntake& operator=(const ProxyIntake&) = delete;

  // Starts the intake thread for connections from trusted; nothing to do
  // (and true) when trusted is empty. False with *error when the thread or
  // its wake-up could not be made.
  bool Start(const AddressRanges& trusted, std::string* error) EXCLUDES(inboxLock_);
  // On the accept thread: true when peer is a trusted load balancer and the
  // intake has taken the socket (to read its header, or closed it when too
  // many are held); false when the caller keeps the socket, a client like
  // any other. Never waits for the network.
  bool Intercept(SOCKET socket, in_addr peer) EXCLUDES(inboxLock_);
  // Ends the thread and closes what it holds; the destructor calls it.
  void Stop() EXCLUDES(inboxLock_);

 private:
  struct Held {
    SOCKET socket;
    in_addr proxy;         // the load balancer's own address
    int64_t deadlineMs;    // a monotonic clock
    std::string consumed;  // the header's bytes read so far
  };

  static DWORD WINAPI Run(LPVOID self);
  void Loop() EXCLUDES(inboxLock_);
  // Reads what has come of held's header: true when held is done with
  // (handed on or closed), false when more must come.
  bool Advance(Held& held);
  void Refuse(Held& held, const std::string& reason);
  void Wake();

  const std::string prefix_;
  const Handover handover_;
  const int deadlineMs_;
  AddressRanges trusted_;  // set by Start, before the thread runs; read only afterwards
  ThreadHandle thread_;
  int wakeRead_ = -1;  // a pipe: Intercept and Stop write a byte, the thread waits on it
  int wakeWrite_ = -1;
  std::atomic<size_t> heldCount_{0};  // inbox and held together

  MutexHandle inboxLock_;
  std::vector<Held> inbox_ GUARDED_BY(inboxLock_);
  bool stopping_ GUARDED_BY(inboxLock_) = false;

  // The intake thread's own, never touched by another thread.
  std::vector<Held> held_;
  int64_t lastReportMs_ = -1000000;
  int unreported_ = 0;  // lines left out since the last one
  // The accept thread's own: when it last said that too many were held.
  int64_t lastFullReportMs_ = -1000000;
};
