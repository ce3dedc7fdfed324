/*
 * Forks a child that accepts and closes loopback connections, giving connection benchmarks a floor
 * to compare with. The parent binds and listens before the fork, so callers can connect as soon as
 * the constructor returns. The parent keeps the port and pid, and the destructor uses the pid to
 * stop and reap the child.
 */
#include "bench/kit/bare_acceptor.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/kit/bench_kit.h"

namespace bench {

BareAcceptor::BareAcceptor() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "bench: the bare acceptor cannot listen: %s\n", std::strerror(errno));
    std::exit(1);
  }
  // Binding to port 0 lets the kernel choose a free port, so the real number has to be read back
  // with getsockname.
  port_ = ntohs(address.sin_port);
  pid_ = fork();
  if (pid_ < 0) {
    std::fprintf(stderr, "bench: fork failed: %s\n", std::strerror(errno));
    std::exit(1);
  }
  if (pid_ == 0) {
    // Only calls that are safe after fork in a program with threads.
    alarm(600);
    for (;;) {
      const int s = accept(listener, nullptr, nullptr);
      if (s >= 0) close(s);
    }
  }
  // The child holds the listener; it listens already, so there is nothing
  // to wait for.
  close(listener);
}

BareAcceptor::~BareAcceptor() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  int status;
  // With WNOHANG the call returns 0 while the child still runs and its pid once it is reaped.
  // After SIGKILL a blocking wait is enough, as that signal cannot be ignored.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bench
