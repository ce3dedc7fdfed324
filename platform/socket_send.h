// Writes on a connected socket, the two ways the server needs them.
#pragma once

#include "platform/win32.h"

// Writes all length bytes, waiting for room as long as it takes; false once
// the socket fails (the peer has gone).
bool SendWhole(SOCKET s, const char* data, int length);

// Writes what the socket takes at once, never waiting: the number of bytes
// written (0 when it has no room), or -1 when the socket failed.
int SendWithoutWaiting(SOCKET s, const char* data, int length);
