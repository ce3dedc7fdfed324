// The life of one accepted client: StartConnection builds its record and
// starts its two threads.
#pragma once

#include "platform/win32.h"

// Builds the ClientConnection for an accepted socket and starts SPSThread and
// RecieveThread; the record then belongs to them. Fatal on a failed mutex or
// thread creation.
void StartConnection(SOCKET clientSocket);

DWORD WINAPI RecieveThread(LPVOID parameter);
DWORD WINAPI SPSThread(LPVOID parameter);
