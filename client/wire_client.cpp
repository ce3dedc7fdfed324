/*
 * Carries requests and replies between the client and the server over one TCP connection, plain or
 * through TLS. Connect must succeed first. Exchange numbers a request, sends it and feeds what
 * ReadChunk returns to the framer until Route finds the answer; SendOnly sends without waiting for
 * one, and ReadAvailable takes in what has already arrived. Route is the one way out of the
 * framer: it queues messages the server sends unasked for PopTalk, hands over the awaited reply
 * and counts the rest as dropped.
 */
#include "client/wire_client.h"

#ifndef _WIN32
#include <netinet/tcp.h>  // TCP_NODELAY, which Windows has in winsock2.h
#endif

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/client_socket.h"
#include "protocol/command_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, so no negative time-out reaches the wait. Part milliseconds are
// dropped: 1.9 ms left gives 1.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on s until the deadline; the poll revents, 0 on time-out,
// -1 on error. An interrupted wait goes on.
int WaitFor(SOCKET s, short events, Clock::time_point deadline) {
  return client_socket::Wait(s, events, MillisecondsLeft(deadline));
}

// Connects the non-blocking socket s to address within the deadline; 0, or
// the error of the failure (client_socket::LastError's).
int ConnectWithin(SOCKET s, const addrinfo* address, Clock::time_point deadline) {
  if (connect(s, address->ai_addr, static_cast<socklen_t>(address->ai_addrlen)) == 0) return 0;
  const int started = client_socket::LastError();
  // Windows says a connection under way would block.
  if (started != EINPROGRESS && started != EWOULDBLOCK) return started;
  const int events = WaitFor(s, POLLOUT, deadline);
  if (events == 0) return ETIMEDOUT;
  if (events < 0) return client_socket::LastError();
  // Writable means only that the attempt is over; SO_ERROR tells how it ended, with 0 for
  // connected.
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size) != 0)
    return client_socket::LastError();
  return failure;
}

}  // namespace

WireClient::~WireClient() { Close(); }

// Tries the IPv4 addresses in turn until one connects. One deadline covers all attempts and the
// TLS handshake, but not the name lookup, which runs before it is set. If none connects, the error
// comes from the last address tried.
bool WireClient::Connect(const std::string& host, const std::string& port, int timeoutMs,
                         std::string* error) {
  Close();
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
  if (resolved != 0) {
    *error = "cannot find the server " + host + ": " + gai_strerror(resolved);
    return false;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int failure = 0;
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    SOCKET s = client_socket::OpenNonBlocking(a);
    if (s == INVALID_SOCKET) {
      failure = client_socket::LastError();
      continue;
    }
    failure = ConnectWithin(s, a, deadline);
    if (failure == 0) {
      const int on = 1;
      // Small requests go out at once instead of being held back to join later data.
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      if (tlsWanted_) {
        auto tls = std::make_unique<TlsChannel>();
        std::string tlsError;
        // A failed handshake ends Connect without trying further addresses. socket_ and tls_ are
        // set only after success, so a failure leaves the client unconnected.
        if (!tls->Start(static_cast<int>(s), host, caFile_, deadline, &tlsError)) {
          tls.reset();
          closesocket(s);
          freeaddrinfo(addresses);
          *error = tlsError;
          return false;
        }
        tls_ = std::move(tls);
      }
      socket_ = s;
      break;
    }
    closesocket(s);
  }
  freeaddrinfo(addresses);
  if (socket_ == INVALID_SOCKET) {
    *error = "cannot reach the server at " + host + " port " + port + ": " +
             (failure == ETIMEDOUT ? std::string("no answer in time")
                                   : client_socket::ErrorText(failure));
    return false;
  }
  // Bytes and queued talk from an earlier connection must not mix with this one. Close leaves the
  // queue alone, so lines received before it can still be popped.
  framer_.Reset();
  talk_.clear();
  return true;
}

void WireClient::Close() {
  if (socket_ == INVALID_SOCKET) return;
  // The session's destructor still writes close_notify to the socket, so it goes before
  // closesocket.
  tls_.reset();
  closesocket(socket_);
  socket_ = INVALID_SOCKET;
}

// Steps through 1 to 127 and starts again: 126 gives 127, 127 gives 1. 0 is left for REQ_AUTH,
// whose answer is matched by command alone.
int WireClient::NextParam() {
  lastParam_ = lastParam_ % 127 + 1;
  return lastParam_;
}

// RES_ERROR answers any request. Apart from the replies to REQ_AUTH, the others must also carry
// the request's number, so a late RES_ECHO for 5 is not taken as the answer to 6. A command not
// listed here can be answered only by RES_ERROR.
bool WireClient::Answers(const Message& request, const Message& reply) {
  const uint32_t answer = reply.GetCommand();
  if (answer == RES_ERROR) return true;
  switch (request.GetCommand()) {
    case REQ_AUTH:
      return answer == RES_AUTH_OK || answer == RES_AUTH_FAIL;
    case REQ_INFO:
      return answer == RES_FRIENDS && reply.GetParam() == request.GetParam();
    case REQ_ADD:
      return (answer == RES_ADD_OK || answer == RES_ADD_FAIL) &&
             reply.GetParam() == request.GetParam();
    case REQ_DELETE:
      return (answer == RES_DELETE_OK || answer == RES_DELETE_FAIL) &&
             reply.GetParam() == request.GetParam();
    case REQ_CHAT:
      return answer == RES_ECHO && reply.GetParam() == request.GetParam();
    default:
      return false;
  }
}

bool WireClient::SendWhole(const Message& message, std::string* error) {
  // The server takes each block it receives as one request: one send call
  // of the whole message, and nothing else in flight until its reply.
  const int length = message.GetWireLength();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  int sent = 0;
  while (sent < length) {
    if (tls_ != nullptr) {
      size_t done = 0;
      // Inside this switch, continue resumes the send loop, while break leads to the time-out
      // error below. TLS may need to read before it can write, hence the wait for POLLIN.
      switch (tls_->Write(message.GetBytes() + sent, length - sent, &done, error)) {
        case TlsChannel::Io::kOk:
          sent += static_cast<int>(done);
          continue;
        case TlsChannel::Io::kWouldBlockWrite:
          if (WaitFor(socket_, POLLOUT, deadline) > 0) continue;
          break;
        case TlsChannel::Io::kWouldBlockRead:
          if (WaitFor(socket_, POLLIN, deadline) > 0) continue;
          break;
        default:
          *error = "cannot send to the server: " + *error;
          return false;
      }
      *error = "cannot send to the server: no room in time";
      return false;
    }
    const long n =
        client_socket::Send(socket_, message.GetBytes() + sent, static_cast<size_t>(length - sent));
    const int failure = n < 0 ? client_socket::LastError() : 0;
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    // An interrupted send is tried again at once. A full send buffer is waited out, but only until
    // the deadline shared by all parts of the message.
    if (n < 0 && failure == EINTR) continue;
    if (n < 0 && (failure == EAGAIN || failure == EWOULDBLOCK) &&
        WaitFor(socket_, POLLOUT, deadline) > 0)
      continue;
    *error = std::string("cannot send to the server: ") +
             (n < 0 ? client_socket::ErrorText(failure) : "connection closed");
    return false;
  }
  return true;
}

// Returns kData with *got bytes, or kNone when nothing can be read yet, with *waitFor telling
// which event to poll for. TLS can ask for POLLOUT even on a read.
WireClient::Chunk WireClient::ReadChunk(unsigned char* buffer, size_t size, size_t* got,
                                        short* waitFor, std::string* error) {
  *waitFor = POLLIN;
  if (tls_ != nullptr) {
    switch (tls_->Read(buffer, size, got, error)) {
      case TlsChannel::Io::kOk:
        return Chunk::kData;
      case TlsChannel::Io::kWouldBlockRead:
        return Chunk::kNone;
      case TlsChannel::Io::kWouldBlockWrite:
        *waitFor = POLLOUT;
        return Chunk::kNone;
      case TlsChannel::Io::kClosed:
        return Chunk::kClosed;
      case TlsChannel::Io::kFailed:
        return Chunk::kFailed;
    }
  }
  for (;;) {
    const long n = recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(size), 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Chunk::kData;
    }
    if (n == 0) {
      *error = "the server closed the connection";
      return Chunk::kClosed;
    }
    const int failure = client_socket::LastError();
    if (failure == EINTR) continue;
    if (failure == EAGAIN || failure == EWOULDBLOCK) return Chunk::kNone;
    *error = "lost the connection to the server: " + client_socket::ErrorText(failure);
    return failure == ECONNRESET ? Chunk::kClosed : Chunk::kFailed;
  }
}

// Takes messages until the framer gives no more, even after the answer is found, so that talk
// arriving behind it is queued as well. With waiting null, a reply of any kind counts as dropped.
bool WireClient::Route(const Message* waiting, Message* reply) {
  // Only one request is ever in flight: once it is answered, any other reply
  // answers nothing.
  bool answered = false;
  Message message;
  while (framer_.Next(&message) == MessageFramer::Result::kMessage) {
    const uint32_t command = message.GetCommand();
    if (command == MSG_TALK || command == MSG_PRESENCE || command == MSG_KEPT ||
        command == RES_FEATURES) {
      talk_.push_back(message);
    } else if (waiting != nullptr && !answered && Answers(*waiting, message)) {
      *reply = message;
      answered = true;
    } else {
      ++droppedReplies_;
    }
  }
  return answered;
}

// Reads until nothing is waiting, so no decrypted bytes stay behind in the TLS session. What came
// before a close or a failure is routed before returning and can still be popped.
WireClient::Status WireClient::ReadAvailable(std::string* error) {
  if (socket_ == INVALID_SOCKET) {
    *error = "not connected";
    return Status::kFailed;
  }
  unsigned char buffer[4096];
  for (;;) {
    size_t got = 0;
    short waitFor = 0;
    const Chunk chunk = ReadChunk(buffer, sizeof buffer, &got, &waitFor, error);
    if (chunk == Chunk::kData) {
      framer_.Feed(buffer, got);
      continue;
    }
    if (chunk == Chunk::kNone) break;
    Route(nullptr, nullptr);
    return chunk == Chunk::kClosed ? Status::kClosed : Status::kFailed;
  }
  Route(nullptr, nullptr);
  if (framer_.IsMalformed()) {
    *error = "the server sent something that is not a message";
    return Status::kFailed;
  }
  return Status::kOk;
}

WireClient::Status WireClient::Exchange(Message* request, int timeoutMs, Message* reply,
                                        std::string* error) {
  if (socket_ == INVALID_SOCKET) {
    *error = "not connected";
    return Status::kFailed;
  }
  request->SetParam(request->GetCommand() == REQ_AUTH ? 0 : NextParam());
  if (!SendWhole(*request, error)) return Status::kFailed;
  // The clock starts only after sending, which has its own five seconds: with timeoutMs 3000 the
  // call can take about 8 seconds.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char buffer[4096];
  short waitFor = POLLIN;
  for (;;) {
    if (Route(request, reply)) return Status::kOk;
    if (framer_.IsMalformed()) {
      *error = "the server sent something that is not a message";
      return Status::kFailed;
    }
    if (tls_ == nullptr || !tls_->HasBuffered()) {
      const int events = WaitFor(socket_, waitFor, deadline);
      if (events == 0) {
        *error = "no answer from the server";
        return Status::kTimeout;
      }
      if (events < 0) {
        *error =
            "cannot wait for the server: " + client_socket::ErrorText(client_socket::LastError());
        return Status::kFailed;
      }
    }
    // Everything there now, so that nothing is left inside the TLS session
    // where a later poll would not see it.
    for (;;) {
      size_t got = 0;
      const Chunk chunk = ReadChunk(buffer, sizeof buffer, &got, &waitFor, error);
      if (chunk == Chunk::kData) {
        framer_.Feed(buffer, got);
        continue;
      }
      if (chunk == Chunk::kNone) break;
      // The answer may have arrived just before the close; it still counts as kOk, and the close
      // is left for a later call to report.
      if (Route(request, reply)) return Status::kOk;
      return chunk == Chunk::kClosed ? Status::kClosed : Status::kFailed;
    }
  }
}

bool WireClient::SendOnly(Message* request, std::string* error) {
  if (socket_ == INVALID_SOCKET) {
    *error = "not connected";
    return false;
  }
  request->SetParam(NextParam());
  return SendWhole(*request, error);
}

// Oldest first; *talk is left alone when the queue is empty. The queue also holds MSG_PRESENCE,
// MSG_KEPT and RES_FEATURES, so the caller must check the command.
bool WireClient::PopTalk(Message* talk) {
  if (talk_.empty()) return false;
  *talk = talk_.front();
  talk_.pop_front();
  return true;
}
