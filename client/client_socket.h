// The client's socket calls where Windows and POSIX differ
// (client_socket_posix.cpp, client_socket_windows.cpp): a non-blocking
// socket, a bounded wait on it, and the error of the last socket call in
// errno's terms, so that the wire and TLS code read the same on both.
#pragma once

#include <string>

#include "platform/win32.h"

namespace client_socket {

// Readies the system's sockets for this process (Windows sockets 2.2);
// false when it cannot.
bool Start();

// A non-blocking stream socket for address, not inherited by programs this
// one starts; INVALID_SOCKET, with LastError() saying why, when none.
SOCKET OpenNonBlocking(const addrinfo* address);

// Waits up to timeoutMs for events (POLLIN, POLLOUT) on s: the events that
// came (more than 0), 0 when the time passed first, -1 when the wait
// failed. An interrupted wait goes on.
int Wait(SOCKET s, short events, int timeoutMs);

// Sends what s takes now, never raising SIGPIPE: like send.
long Send(SOCKET s, const void* data, size_t length);

// The error of the last socket call, as errno's EINPROGRESS, EWOULDBLOCK,
// EINTR, ECONNRESET, EPIPE or ETIMEDOUT where it is one of those.
int LastError();

// Clears it, for a library call (OpenSSL's) that may or may not set it.
void ClearError();

// What error (a LastError() value) means, in words.
std::string ErrorText(int error);

}  // namespace client_socket
