/*
 * Drives one blocking TCP connection, plain or TLS, and cuts its byte stream into messages.
 * Incoming bytes pass from ReceiveSome through Fill into pending_, and the read methods take
 * theirs from the front of that buffer, leaving the rest for the next call. Fill alone waits for
 * data, using poll with a deadline, and it sets peer_closed_ when the stream ends, which lets
 * callers tell an ended connection from a time-out. Sending goes through SendSome, and both
 * directions pick TLS by whether ssl_ is set.
 */
#include "tests/harness/test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "protocol/command_codes.h"
#include "tests/harness/message_builders.h"

namespace {

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped to 0 because poll takes a negative time-out as waiting without end.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TestClient::TestClient(int port) { Connect(port); }

TestClient::~TestClient() { Close(); }

TestClient::TestClient(TestClient&& other) noexcept
    : fd_(other.fd_),
      ssl_(other.ssl_),
      peer_closed_(other.peer_closed_),
      pending_(std::move(other.pending_)) {
  // The source gives up both handles, so its destructor does not close what now belongs here.
  other.fd_ = -1;
  other.ssl_ = nullptr;
}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    ssl_ = other.ssl_;
    peer_closed_ = other.peer_closed_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
    other.ssl_ = nullptr;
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
  // Set before connect, since the window scale offered when a TCP connection opens depends on the
  // buffer size.
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (from_address != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from_address, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // close may change errno, and the caller is to see the cause of the failure.
      int saved = errno;
      if (report_failure)
        ADD_FAILURE() << "bind to " << from_address << ": " << std::strerror(saved);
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
  // fd_ is set only here, after success, so Connected() stays false on every failed path.
  fd_ = fd;
  return true;
}

bool TestClient::ConnectTls(int port, const std::string& caFile, const std::string& host,
                            bool report_failure) {
  if (!Connect(port, report_failure)) return false;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  bool ok =
      context != nullptr && SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1;
  if (ok) {
    // With SSL_VERIFY_PEER and no callback, a certificate that does not verify makes the handshake
    // itself fail. SSL_set1_host adds the name to that check, while SSL_set_tlsext_host_name only
    // tells the server which name is wanted.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context);
    ok = ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
  }
  SSL_CTX_free(context);  // the session keeps its own reference
  // A blocking handshake, bounded by a receive time-out on the socket.
  timeval limit = {10, 0};
  // The limit of 10 seconds applies to each receive, not to the handshake as a whole.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (ok && SSL_connect(ssl_) != 1) {
    if (report_failure) {
      const unsigned long code = ERR_peek_error();
      ADD_FAILURE() << "TLS handshake with 127.0.0.1:" << port
                    << " failed: " << (code != 0 ? ERR_reason_error_string(code) : "no reason")
                    << "; verify result "
                    << X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
    }
    ok = false;
  }
  ERR_clear_error();
  // A zero time means no time-out: from here on the deadline given to poll bounds the reads.
  limit = {0, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!ok) {
    Close();
    return false;
  }
  return true;
}

long TestClient::ReceiveSome(char* buffer, size_t size) {
  if (ssl_ == nullptr) return recv(fd_, buffer, size, 0);
  const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
  if (n > 0) return n;
  // SSL_get_error looks at the thread's error queue, so it must run before the queue is cleared.
  // Clearing it then keeps old entries from distorting the result of a later call.
  const int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    // Reported as EAGAIN, which sends Fill back to poll: a TLS record can be incomplete, or carry
    // no application data, although the socket was readable.
    errno = EAGAIN;
    return -1;
  }
  return 0;  // closed, or broken: the end of the stream either way
}

long TestClient::SendSome(const char* bytes, size_t size) {
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
  // end the test program.
  if (ssl_ == nullptr) return send(fd_, bytes, size, MSG_NOSIGNAL);
  const int n = SSL_write(ssl_, bytes, static_cast<int>(size));
  if (n > 0) return n;
  ERR_clear_error();
  errno = EPIPE;
  return -1;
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
    sent = SendSome(bytes.data(), bytes.size());
  } while (sent < 0 && errno == EINTR);
  // A partial send counts as a failure and is not continued, which keeps the promise of one send
  // call.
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
  // n is the total wanted in pending_, not an amount to add. A receive may bring more: with n 32
  // and 100 bytes waiting, all 100 are stored. On failure, the bytes that did arrive stay.
  while (pending_.size() < n) {
    if (fd_ < 0 || peer_closed_) return false;
    // Bytes already decrypted are not seen by poll.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      struct pollfd entry = {fd_, POLLIN, 0};
      int ready = poll(&entry, 1, MillisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      // A time-out leaves peer_closed_ false, unlike the end of the stream below.
      if (ready <= 0) return false;
    }
    ssize_t got = ReceiveSome(chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
  // Both waits share one deadline. The header stays in pending_ until the whole message is there,
  // so a Read that times out loses nothing and a later one can finish the message.
  if (!Fill(Message::kHeaderSize, deadline)) return std::nullopt;
  const int announced =
      Message::AnnouncedLength(reinterpret_cast<const unsigned char*>(pending_.data()));
  // The bad header is not removed, so another Read would meet the same bytes and fail again.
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
  // Only this message is taken: with 60 bytes held and 48 announced, 12 stay for the next read.
  pending_.erase(0, wire);
  return message;
}

std::optional<std::string> TestClient::ReadRawExactly(size_t n, std::chrono::milliseconds timeout) {
  if (!Fill(n, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  std::string bytes = pending_.substr(0, n);
  pending_.erase(0, n);
  return bytes;
}

bool TestClient::ExpectSilence(int ms) {
  if (!pending_.empty()) return false;
  const size_t before = pending_.size();
  // The result of Fill is ignored on purpose: it is false both at the deadline and on a closed
  // stream, and both count as silence. A byte that does arrive stays in pending_.
  Fill(before + 1, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  return pending_.size() == before;
}

bool TestClient::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!peer_closed_) {
    if (fd_ < 0) return false;
    // Asking for one byte more than is held makes Fill wait for news. Data makes it true and the
    // loop goes on; false without peer_closed_ means the deadline passed.
    if (!Fill(pending_.size() + 1, deadline) && !peer_closed_) return false;
  }
  return true;
}

bool TestClient::ShutdownWrite() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);  // close_notify, as a TLS client ends
  return fd_ >= 0 && shutdown(fd_, SHUT_WR) == 0;
}

void TestClient::Close() {
  // The TLS session goes before its socket; SSL_set_fd leaves the descriptor to its caller, so it
  // is closed separately. pending_ is kept, so whole messages already received can still be read.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TestClient::Abort() {
  if (fd_ >= 0) {
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
    struct linger option = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  Close();
}

std::optional<uint32_t> TestClient::Login(const std::string& id, const std::string& password,
                                          std::chrono::milliseconds timeout) {
  if (!Send(MakeRequest(REQ_AUTH, 0, {id, password}))) return std::nullopt;
  // The next message in the stream is taken as the reply, whatever its command, so earlier
  // messages must have been read before.
  std::optional<Message> reply = Read(timeout);
  if (!reply) return std::nullopt;
  return reply->GetCommand();
}
