// What a connected socket still holds of what was written on it, so that the
// server can tell how long its oldest byte has waited for the peer.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// Bytes written on s that the peer has not yet acknowledged (sent or not),
// or -1 when the system cannot tell: the caller then relies on what it
// queues itself.
int64_t UnacknowledgedBytes(SOCKET s);
