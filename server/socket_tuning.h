// What the server asks of the system for its sockets, where Windows and
// POSIX differ: socket_tuning_posix.cpp and socket_tuning_windows.cpp.
#pragma once

#include "platform/win32.h"

// The system's send queue towards one client, bounded so that what waits for
// a slow reader waits in its outbox, where its age is known, and a line
// written is never minutes from its reader.
constexpr int kClientSendBufferBytes = 64 * 1024;

// A client whose network vanished without a close is noticed by its failing
// receive and torn down like any other. Every message is one whole send, so
// nothing is gained by holding small ones back for the peer's acknowledgement.
// Its send queue is bounded (kClientSendBufferBytes).
void ConfigureClientSocket(SOCKET s);

// A restarted server may bind while old connections linger in TIME_WAIT;
// a second listener on the port is still refused. Before bind.
void ClaimListeningPort(SOCKET listener);

// Takes the whole descriptor allowance (the soft limit up to the hard one)
// and says when even that is short of what maxSessions seats need: members
// past it see their connection refused at accept.
void RaiseDescriptorLimit(int maxSessions);
