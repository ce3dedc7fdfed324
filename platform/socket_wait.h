// WaitForReadable and WaitForWritable: bounded waits for a socket to have
// bytes (or its end, or an error) to receive, or room to send, for a thread
// that must not block in recv or send for ever.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// 1 when a receive would not block, 0 when timeoutMs (at least 0) passed
// first, -1 when the wait failed.
int WaitForReadable(SOCKET s, int64_t timeoutMs);

// 1 when a send would take bytes without blocking (or fail at once), 0 when
// timeoutMs (at least 0) passed first, -1 when the wait failed.
int WaitForWritable(SOCKET s, int64_t timeoutMs);

// Ends both directions of the socket without closing it, and wakes a thread
// blocked receiving on it or waiting in WaitForReadable. On POSIX systems the
// shutdown alone wakes it; Windows completes such a call only when it is
// cancelled (a call made after the shutdown fails at once there).
void ShutdownAndWake(SOCKET s);
