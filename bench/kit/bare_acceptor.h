// BareAcceptor: the floor of the connection benchmarks. A child process
// accepts each connection on a loopback port and closes it at once, as
// nothing could do with less: one thread, blocking calls, no reads. Being a
// process of its own, its CPU time compares with a server's.
//
//   bench::BareAcceptor floor;          // listening when constructed
//   connect to floor.Port(); ...; bench::ProcessCpuSeconds(floor.Pid())
//
// The destructor stops it by pid (SIGTERM, then SIGKILL after a bound); it
// ends by itself after ten minutes in any case.
#pragma once

#include <sys/types.h>

namespace bench {

class BareAcceptor {
 public:
  // Listens (backlog 4096) on a free loopback port, then forks the child;
  // ends the benchmark when it cannot.
  BareAcceptor();
  ~BareAcceptor();
  BareAcceptor(const BareAcceptor&) = delete;
  BareAcceptor& operator=(const BareAcceptor&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace bench
