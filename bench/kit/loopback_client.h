// LoopbackClient: the benchmarks' blocking protocol client, one connection
// to 127.0.0.1:port. Reads take whole messages (the header, then the bytes
// its slots announce) and every read has a deadline; bytes that arrived past
// a message are kept for the next read. One thread uses a client at a time.
// The tests' TestClient does the same with gtest failures; this one returns
// false, so that a benchmark can time its reads and decide what a failure
// means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/kit/bench_kit.h"
#include "protocol/message.h"

namespace bench {

class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // receive_buffer > 0 sets SO_RCVBUF before connecting (a small window).
  bool Connect(int port, int receive_buffer = 0);
  // The same from a loopback address of its own (host order, 127.x.y.z),
  // as a client on another machine would come: the server's per-address
  // limits count it apart.
  bool ConnectFrom(int port, uint32_t source, int receive_buffer = 0);
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // The whole wire length in one send call (a short send is a failure).
  bool Send(const Message& message);
  bool SendBytes(const void* data, size_t length);

  // The next whole message (header, then the bytes its slots announce), or
  // false at the deadline, at the end of the stream or on a header that
  // cannot be a record.
  bool Read(Message& out, Clock::time_point deadline);
  // Exactly n bytes.
  bool ReadExactly(void* out, size_t n, Clock::time_point deadline);
  // A whole message if one is already buffered or readable without waiting.
  bool TryRead(Message& out);
  // n bytes if they are already buffered or readable without waiting.
  bool TryReadExactly(void* out, size_t n);
  // Bytes received but not taken yet.
  size_t Buffered() const { return end_ - begin_; }

  // Sends REQ_AUTH and waits for the reply's command; 0 when none came.
  uint32_t Login(const std::string& id, const std::string& password, Clock::time_point deadline);

 private:
  // Receives once into the buffer, waiting at most until deadline; false at
  // the deadline or the end of the stream.
  bool Fill(Clock::time_point deadline);
  bool Complete(Message& out);

  int fd_ = -1;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Connects and logs in, retrying while the server still holds the slot of a
// connection that has just closed (such a log-in gets no reply). False when
// no RES_AUTH_OK came before the deadline.
bool ConnectAndLogin(LoopbackClient& client, int port, const std::string& id,
                     const std::string& password, Clock::time_point deadline,
                     int receive_buffer = 0);

}  // namespace bench
