// The small set of Windows sockets and Win32 thread and synchronisation calls
// the server is written against. On Windows these are the system's own; here
// they are implemented over POSIX threads and BSD sockets (win32_posix.cpp)
// with exactly the behaviour the server relies on:
//
//  - CreateThread runs a thread at once, or suspended until ResumeThread, on a
//    stack of the size asked for (0: the default); on failure errno says why.
//    A POSIX thread's stack is always a reservation, touched pages alone
//    taking memory, so STACK_SIZE_PARAM_IS_A_RESERVATION changes nothing.
//  - CreateMutexA gives an unnamed, recursive mutex owned by the thread that
//    waits for it; ReleaseMutex by any other thread fails.
//  - CreateEventA gives an event; a manual-reset event stays signalled until
//    ResetEvent, an auto-reset one lets one waiter through.
//  - WaitForSingleObject works on a mutex, an event or a thread (signalled once
//    it has returned), with INFINITE or a time-out in milliseconds (0 polls):
//    WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
//  - CloseHandle drops the handle; a running thread goes on and its resources
//    go when it ends. None of these objects uses a file descriptor.
//  - WSAStartup also makes a send on a socket whose peer has gone return an
//    error instead of raising SIGPIPE.
#pragma once

#if defined(_WIN32)
// The build defines WIN32_LEAN_AND_MEAN (so windows.h leaves out the old
// winsock.h, which would clash with winsock2.h after it), NOMINMAX and the
// oldest Windows version it targets. ws2tcpip.h for socklen_t, inet_pton
// and getaddrinfo.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef int BOOL;
typedef int SOCKET;
typedef void* LPVOID;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define WINAPI
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define SD_BOTH SHUT_RDWR
#define MAKEWORD(low, high) ((WORD)(((uint8_t)(low)) | ((WORD)((uint8_t)(high))) << 8))

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};
typedef WSADATA* LPWSADATA;

// Returns 0 and fills data for version 2.2 (or lower); otherwise non-zero.
int WSAStartup(WORD version, LPWSADATA data);
int closesocket(SOCKET s);

HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, DWORD* threadId);
DWORD ResumeThread(HANDLE thread);
HANDLE CreateMutexA(void* security, BOOL initialOwner, const char* name);
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, const char* name);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL ReleaseMutex(HANDLE mutex);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE object);

#endif  // !_WIN32
