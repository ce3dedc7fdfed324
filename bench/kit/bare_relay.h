// BareRelay: the floor of the relay benchmarks. It accepts A, then B, and
// copies 100-byte blocks from A to B until A closes: blocking calls, one
// thread, no socket options.
#pragma once

#include <atomic>
#include <thread>

namespace bench {

class BareRelay {
 public:
  // Listens on a free loopback port; ends the process when it cannot.
  BareRelay();
  ~BareRelay();
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  int Port() const { return port_; }
  // The CPU time its thread has used so far.
  double CpuSeconds() const;

 private:
  void Run();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<long> tid_{0};
  std::thread thread_;
};

}  // namespace bench
