/*
 * Copies fixed-size records one way between two loopback connections on a thread of its own. The
 * constructor listens before it starts the thread, so clients may connect at once, and the order
 * in which they connect decides who sends and who receives. The thread publishes its kernel id so
 * that its CPU time can be read apart from the rest of the process.
 */
#include "bench/kit/bare_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/kit/cpu_time.h"
#include "protocol/message.h"

namespace bench {

namespace {

constexpr int kBlock = Message::kRecordSize;

}  // namespace

BareRelay::BareRelay() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 2) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "the bare relay cannot listen\n");
    std::exit(1);
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

BareRelay::~BareRelay() {
  // Waits for Run to end, so both clients must have connected and one side must have closed before
  // destruction, or this blocks.
  thread_.join();
  ::close(listener_);
}

double BareRelay::CpuSeconds() const {
  return bench::CpuSeconds("/proc/self/task/" + std::to_string(tid_.load()) + "/stat");
}

void BareRelay::Run() {
  tid_ = static_cast<long>(syscall(SYS_gettid));
  const int a = accept(listener_, nullptr, nullptr);
  const int b = accept(listener_, nullptr, nullptr);
  unsigned char block[kBlock];
  for (;;) {
    // TCP may split a block, say into 60 and 40 bytes, so it is gathered whole before any of it is
    // sent on.
    int got = 0;
    while (got < kBlock) {
      const ssize_t n = recv(a, block + got, kBlock - got, 0);
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    if (got < kBlock) break;
    int put = 0;
    while (put < kBlock) {
      const ssize_t n = send(b, block + put, kBlock - put, MSG_NOSIGNAL);
      if (n <= 0) break;
      put += static_cast<int>(n);
    }
    if (put < kBlock) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace bench
