// What the server asks of the system for its sockets, where Windows and
// POSIX differ: socket_tuning_posix.cpp and socket_tuning_windows.cpp.
#pragma once

#include "platform/win32.h"

// A client whose network vanished without a close is noticed by its failing
// receive and torn down like any other. Every message is one whole send, so
// nothing is gained by holding small ones back for the peer's acknowledgement.
void ConfigureClientSocket(SOCKET s);

// A restarted server may bind while old connections linger in TIME_WAIT;
// a second listener on the port is still refused. Before bind.
void ClaimListeningPort(SOCKET listener);

// Takes the whole descriptor allowance (the soft limit up to the hard one)
// and says when even that is short of what maxSessions seats need: members
// past it see their connection refused at accept.
void RaiseDescriptorLimit(int maxSessions);
