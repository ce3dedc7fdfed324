// Non-blocking socket calls for a thread that relays bytes between sockets
// and waits on several at once (the TLS pump), with the system's error codes
// turned into the few outcomes such a loop acts on.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32.h"

// Puts the socket into non-blocking mode.
void SetSocketNonBlocking(SOCKET s);

// What a non-blocking receive or send did, when it moved no byte.
constexpr long kSocketWouldBlock = -1;  // nothing to take, or no room: wait
constexpr long kSocketFailed = -2;      // the socket broke or its peer went away

// The bytes received (0: the peer ended its side), or one of the above.
long ReceiveSome(SOCKET s, char* data, size_t length);
// The bytes sent, or one of the above. Never raises a signal.
long SendSome(SOCKET s, const char* data, size_t length);

// Ends the sending side only: the peer reads to the end of the stream.
void ShutdownSending(SOCKET s);

// Waits until one of the sockets has an event it asks for (or a hang-up or
// error), or timeoutMs passes (-1: no limit). False when the wait failed.
bool WaitForSockets(pollfd* entries, size_t count, int timeoutMs);

// The reason of the last failed socket call on this thread, as text; empty
// when there was none (a peer that closed without a word).
std::string LastSocketErrorText();

// Two connected stream sockets that only this process holds, both blocking.
// False, with *error saying why, when none could be made.
bool MakeSocketPair(SOCKET ends[2], std::string* error);
