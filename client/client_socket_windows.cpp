// The client's socket calls on Windows: Windows sockets and WSAPoll, with
// their errors named as errno's where the client tells them apart.
#include "client/client_socket.h"

#include <cerrno>
#include <cstring>

namespace client_socket {

bool Start() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SOCKET OpenNonBlocking(const addrinfo* address) {
  // WSASocketW can refuse inheritance at creation; non-blocking mode has no flag here and needs
  // the second call below.
  const SOCKET s = WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol,
                              nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    // closesocket may change the last error, so the reason for the failure is kept and put back
    // for LastError().
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}

int Wait(SOCKET s, short events, int timeoutMs) {
  WSAPOLLFD entry = {s, events, 0};
  const int ready = WSAPoll(&entry, 1, timeoutMs);
  if (ready > 0) return entry.revents;
  return ready == 0 ? 0 : -1;
}

long Send(SOCKET s, const void* data, size_t length) {
  return send(s, static_cast<const char*>(data), static_cast<int>(length), 0);
}

int LastError() {
  const int error = WSAGetLastError();
  switch (error) {
    case WSAEWOULDBLOCK:  // what a connect under way says too
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEINTR:
      return EINTR;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return ECONNRESET;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    default:
      // Other codes pass unchanged. Winsock's own start at WSABASEERR, above the errno values
      // returned here, and ErrorText relies on that gap to choose its source.
      return error;
  }
}

void ClearError() {
  WSASetLastError(0);
  errno = 0;
}

std::string ErrorText(int error) {
  if (error < WSABASEERR) return std::strerror(error);  // one of LastError()'s errno values
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so it has to be released with LocalFree. IGNORE_INSERTS leaves placeholders alone, as
  // no arguments are passed for them.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string said = length > 0 ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and a line break, which would break up a line built
  // around them.
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.'))
    said.pop_back();
  return said.empty() ? "error " + std::to_string(error) : said;
}

}  // namespace client_socket
