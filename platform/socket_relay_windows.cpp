// Non-blocking relays over Windows sockets.
#include "platform/socket_relay.h"

void SetSocketNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

namespace {

long Outcome(int n) {
  if (n != SOCKET_ERROR) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kSocketWouldBlock : kSocketFailed;
}

// Windows takes an int for a length; a relay's chunks are far smaller.
int Length(size_t length) { return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length); }

SOCKET NewStreamSocket() {
  // Not inherited by a program the process might start.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

std::string Failure(const char* call) {
  return std::string("socket pair: ") + call + " failed: " + LastSocketErrorText();
}

}  // namespace

long ReceiveSome(SOCKET s, char* data, size_t length) {
  return Outcome(recv(s, data, Length(length), 0));
}

long SendSome(SOCKET s, const char* data, size_t length) {
  return Outcome(send(s, data, Length(length), 0));
}

void ShutdownSending(SOCKET s) { shutdown(s, SD_SEND); }

bool WaitForSockets(pollfd* entries, size_t count, int timeoutMs) {
  return WSAPoll(entries, static_cast<ULONG>(count), timeoutMs) != SOCKET_ERROR;
}

std::string LastSocketErrorText() {
  const int code = WSAGetLastError();
  if (code == 0) return "";
  char text[256] = "";
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string reason(text, length);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' '))
    reason.pop_back();
  return reason.empty() ? "socket error " + std::to_string(code) : reason;
}

// Windows has no socketpair(): a listener on loopback for one connection,
// closed as soon as it has been taken. The accepted end must be the
// connecting one (its address and port), so that no other program on the
// machine can slip into the pair.
bool MakeSocketPair(SOCKET ends[2], std::string* error) {
  SOCKET listener = NewStreamSocket();
  if (listener == INVALID_SOCKET) {
    *error = Failure("socket()");
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int size = sizeof address;
  SOCKET connecting = INVALID_SOCKET, accepted = INVALID_SOCKET;
  const char* failed = nullptr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    failed = "bind()";
  } else if (listen(listener, 1) != 0) {
    failed = "listen()";
  } else if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    failed = "getsockname()";
  } else if ((connecting = NewStreamSocket()) == INVALID_SOCKET) {
    failed = "socket()";
  } else if (connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    failed = "connect()";
  } else {
    sockaddr_in mine{}, theirs{};
    int mineSize = sizeof mine, theirsSize = sizeof theirs;
    if (getsockname(connecting, reinterpret_cast<sockaddr*>(&mine), &mineSize) != 0) {
      failed = "getsockname()";
    } else if ((accepted = accept(listener, reinterpret_cast<sockaddr*>(&theirs), &theirsSize)) ==
               INVALID_SOCKET) {
      failed = "accept()";
    } else if (theirs.sin_port != mine.sin_port || theirs.sin_addr.s_addr != mine.sin_addr.s_addr) {
      failed = "accept() of the pair's own connection";
    }
  }
  std::string reason = failed != nullptr ? Failure(failed) : "";
  closesocket(listener);
  if (failed != nullptr) {
    if (connecting != INVALID_SOCKET) closesocket(connecting);
    if (accepted != INVALID_SOCKET) closesocket(accepted);
    *error = reason;
    return false;
  }
  // Small records both ways: no wait for more before sending.
  const BOOL on = TRUE;
  setsockopt(connecting, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ends[0] = connecting;
  ends[1] = accepted;
  return true;
}
