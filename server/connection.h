// The life of one accepted client: StartConnection builds its record and
// starts its two threads.
#pragma once

#include "platform/win32.h"

// Admits an accepted socket from peer (the client's address, which need not
// be the socket's own peer when a relay hands the connection on): closes it
// when its address holds too many connections not logged in, else adds its
// Session, builds its ClientConnection and starts SPSThread and
// RecieveThread; the record then belongs to them. A thread that cannot be
// created ends this connection alone. Fatal on a failed mutex creation.
void StartConnection(SOCKET clientSocket, in_addr peer);

// Seconds from accept until a connection that has not logged in is closed;
// 0: never. Set at start-up, before the first connection.
void SetLoginTimeout(int seconds);

DWORD WINAPI RecieveThread(LPVOID parameter);
DWORD WINAPI SPSThread(LPVOID parameter);
