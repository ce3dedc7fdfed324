#include "tests/harness/test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/command_codes.h"
#include "tests/harness/message_builders.h"

namespace {

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TestClient::TestClient(int port) { Connect(port); }

TestClient::~TestClient() { Close(); }

TestClient::TestClient(TestClient&& other) noexcept
    : fd_(other.fd_), peer_closed_(other.peer_closed_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    peer_closed_ = other.peer_closed_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

bool TestClient::Connect(int port, bool report_failure, int receive_buffer,
                         const char* from_address) {
  Close();
  peer_closed_ = false;
  pending_.clear();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (report_failure) ADD_FAILURE() << "socket: " << std::strerror(errno);
    return false;
  }
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (from_address != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from_address, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      int saved = errno;
      if (report_failure) ADD_FAILURE() << "bind to " << from_address << ": " << std::strerror(saved);
      close(fd);
      errno = saved;
      return false;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int saved = errno;
    if (report_failure) {
      ADD_FAILURE() << "connect to 127.0.0.1:" << port << ": " << std::strerror(saved);
    }
    close(fd);
    errno = saved;
    return false;
  }
  fd_ = fd;
  return true;
}

int TestClient::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool TestClient::SendRaw(const std::string& bytes) {
  if (fd_ < 0) {
    ADD_FAILURE() << "send on a client that is not connected";
    return false;
  }
  ssize_t sent;
  do {
    sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(bytes.size())) {
    ADD_FAILURE() << "send of " << bytes.size() << " bytes gave " << sent << ": "
                  << std::strerror(errno);
    return false;
  }
  return true;
}

bool TestClient::Send(const Message& message) { return SendRaw(WireBytes(message)); }

bool TestClient::Fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  char chunk[4096];
  while (pending_.size() < n) {
    if (fd_ < 0 || peer_closed_) return false;
    struct pollfd entry = {fd_, POLLIN, 0};
    int ready = poll(&entry, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      peer_closed_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

std::optional<Message> TestClient::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!Fill(Message::kHeaderSize, deadline)) return std::nullopt;
  const int announced =
      Message::AnnouncedLength(reinterpret_cast<const unsigned char*>(pending_.data()));
  if (announced < 0) {
    ADD_FAILURE() << "received a header that cannot start a record (a field count outside 0..13,"
                  << " a negative length or more than 100 bytes): "
                  << Hex(pending_.substr(0, Message::kHeaderSize));
    return std::nullopt;
  }
  const size_t wire = static_cast<size_t>(announced);
  if (!Fill(wire, deadline)) return std::nullopt;
  Message message;
  message.Assign(reinterpret_cast<const unsigned char*>(pending_.data()), static_cast<int>(wire));
  pending_.erase(0, wire);
  return message;
}

std::optional<std::string> TestClient::ReadRawExactly(size_t n,
                                                      std::chrono::milliseconds timeout) {
  if (!Fill(n, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  std::string bytes = pending_.substr(0, n);
  pending_.erase(0, n);
  return bytes;
}

bool TestClient::ExpectSilence(int ms) {
  if (!pending_.empty()) return false;
  const size_t before = pending_.size();
  Fill(before + 1, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  return pending_.size() == before;
}

bool TestClient::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!peer_closed_) {
    if (fd_ < 0) return false;
    if (!Fill(pending_.size() + 1, deadline) && !peer_closed_) return false;
  }
  return true;
}

bool TestClient::ShutdownWrite() { return fd_ >= 0 && shutdown(fd_, SHUT_WR) == 0; }

void TestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TestClient::Abort() {
  if (fd_ >= 0) {
    struct linger option = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  Close();
}

std::optional<uint32_t> TestClient::Login(const std::string& id, const std::string& password,
                                          std::chrono::milliseconds timeout) {
  if (!Send(MakeRequest(REQ_AUTH, 0, {id, password}))) return std::nullopt;
  std::optional<Message> reply = Read(timeout);
  if (!reply) return std::nullopt;
  return reply->GetCommand();
}
