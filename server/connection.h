// The life of one accepted client: StartConnection builds its record and
// starts its two threads.
#pragma once

#include "platform/win32.h"

// Admits an accepted socket from peer (the client's address, which need not
// be the socket's own peer when a relay hands the connection on). When its
// address holds too many connections not logged in, it waits in the
// waiting room for a place (closed at its log-in deadline, or at once past
// the room's bounds); else, or once it has a place, its Session is added,
// its ClientConnection built and SPSThread and RecieveThread started; the
// record then belongs to them. A thread that cannot be created ends this
// connection alone. Fatal on a failed mutex creation.
void StartConnection(SOCKET clientSocket, in_addr peer);

// Starts the waiting room's thread, with at most waitingPerAddress
// connections of one address waiting and waiting in all. At start-up,
// before the first connection; fatal when it cannot.
void StartWaitingRoom(int waitingPerAddress, int waiting);

// Seconds from accept until a connection that has not logged in is closed;
// 0: never. Set at start-up, before the first connection.
void SetLoginTimeout(int seconds);

DWORD WINAPI RecieveThread(LPVOID parameter);
DWORD WINAPI SPSThread(LPVOID parameter);
