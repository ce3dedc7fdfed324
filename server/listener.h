// The server's listening ports: opening one, and the loop that accepts its
// clients. Each accept loop runs on a thread of its own for the life of the
// server.
#pragma once

#include <string>

#include "platform/win32.h"

// The listen backlog for maxSessions seats: five waiting connections for ten
// seats, as the server always had; more seats, a longer queue (the kernel
// caps it at net.core.somaxconn).
int ListenBacklog(int maxSessions);

// Opens a listening TCP socket on address:port; fatal when it cannot, with
// the errors' prefix (empty for the plain port, whose lines are as ever) and
// the reason on standard error.
SOCKET OpenListener(in_addr bindAddress, int port, int backlog, const std::string& prefix);

// Accepts clients for ever, handing each, its socket tuned, to onClient with
// its address. A failed accept the loop lives through is reported at most
// once a second for the same reason; one that breaks the listener is fatal.
[[noreturn]] void AcceptLoop(SOCKET listener, void (*onClient)(SOCKET, in_addr));
