/*
 * Moves whole messages or exact byte counts over one loopback TCP socket, with deadlines on the
 * reads. Fill appends received bytes at end_, and Complete or the exact reads take them from
 * begin_, so one recv may serve several reads and a partial message waits for the next. The socket
 * stays in blocking mode: sends may block, while receives use MSG_DONTWAIT and poll. Connecting
 * and closing both empty the window, so no bytes of an old connection reach a new one.
 */
#include "bench/kit/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "protocol/command_codes.h"

namespace bench {

LoopbackClient::~LoopbackClient() { Close(); }

// The member initialisers have already set fd_ to -1, so the Close inside the assignment has
// nothing to close.
LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept { *this = std::move(other); }

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    other.fd_ = -1;
    // A moved-from vector may have no storage, and Fill never grows the buffer; without a new one
    // a reconnected client would have nowhere to receive.
    other.buffer_.assign(64 * 1024, 0);
    other.begin_ = other.end_ = 0;
  }
  return *this;
}

bool LoopbackClient::Connect(int port, int receive_buffer) {
  return ConnectFrom(port, 0, receive_buffer);
}

bool LoopbackClient::ConnectFrom(int port, uint32_t source, int receive_buffer) {
  Close();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  if (source != 0) {
    // The port is picked at connect, for this destination: many sources
    // then share the ephemeral range.
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return false;
    }
  }
  // Set before connect because TCP fixes the window scale in the handshake.
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  begin_ = end_ = 0;
  return true;
}

void LoopbackClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  begin_ = end_ = 0;
}

bool LoopbackClient::Send(const Message& message) {
  return SendBytes(message.GetBytes(), static_cast<size_t>(message.GetWireLength()));
}

bool LoopbackClient::SendBytes(const void* data, size_t length) {
  if (fd_ < 0) return false;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the benchmark.
  const ssize_t n = send(fd_, data, length, MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(length);
}

bool LoopbackClient::Fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  // Room is made only when needed: an empty window restarts at 0, and unread bytes move down only
  // once end_ reaches the buffer's end. With begin_ at 65000 and end_ at 65536, 536 bytes move and
  // 65000 become free.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    // Tried before the clock is looked at, so bytes already there are taken even when the deadline
    // has passed; TryRead relies on this.
    const ssize_t n = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, so that a wait shorter than a millisecond still waits.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd_, POLLIN, 0};
    // One poll lasts at most 60 s, which keeps the count within an int; a longer deadline just
    // goes round the loop again.
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (r < 0 && errno != EINTR) return false;
  }
}

bool LoopbackClient::Complete(Message& out) {
  const size_t have = end_ - begin_;
  if (have < static_cast<size_t>(Message::kHeaderSize)) return false;
  const unsigned char* p = buffer_.data() + begin_;
  const int length = Message::AnnouncedLength(p);
  if (length < 0) {
    std::fprintf(stderr, "bench: a header that cannot start a record\n");
    std::exit(1);
  }
  // Nothing is consumed until the whole record is here, so a false leaves the window as it was.
  if (have < static_cast<size_t>(length)) return false;
  out.Assign(p, length);
  begin_ += static_cast<size_t>(length);
  return true;
}

bool LoopbackClient::Read(Message& out, Clock::time_point deadline) {
  while (!Complete(out))
    if (!Fill(deadline)) return false;
  return true;
}

bool LoopbackClient::TryRead(Message& out) {
  if (Complete(out)) return true;
  if (!Fill(Clock::now())) return false;
  return Complete(out);
}

bool LoopbackClient::TryReadExactly(void* out, size_t n) {
  if (end_ - begin_ < n && !Fill(Clock::now())) return false;
  if (end_ - begin_ < n) return false;
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  return true;
}

// n must not exceed the 64 KiB buffer: once that is full, recv is asked for zero bytes, returns 0,
// and Fill reports it like the end of the stream.
bool LoopbackClient::ReadExactly(void* out, size_t n, Clock::time_point deadline) {
  while (end_ - begin_ < n)
    if (!Fill(deadline)) return false;
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  return true;
}

uint32_t LoopbackClient::Login(const std::string& id, const std::string& password,
                               Clock::time_point deadline) {
  if (!Send(BenchRequest(REQ_AUTH, 0, {id, password}))) return 0;
  Message reply;
  if (!Read(reply, deadline)) return 0;
  return reply.GetCommand();
}

bool ConnectAndLogin(LoopbackClient& client, int port, const std::string& id,
                     const std::string& password, Clock::time_point deadline, int receive_buffer) {
  while (Clock::now() < deadline) {
    if (client.Connect(port, receive_buffer)) {
      // A slot that is still held gives no reply at all; a log-in gets its
      // answer within a few verifies.
      const auto attempt = std::min(deadline, Clock::now() + std::chrono::seconds(3));
      const uint32_t reply = client.Login(id, password, attempt);
      if (reply == RES_AUTH_OK) return true;
      // Zero means silence and leads to another try; any other reply is the server's answer, so
      // retrying stops.
      if (reply != 0) {
        std::fprintf(stderr, "bench: log-in of %s refused (reply %08X)\n", id.c_str(), reply);
        return false;
      }
    }
    client.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace bench
