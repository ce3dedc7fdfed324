// ListenWait: the listen mode's wait for the server's next bytes or the
// member's stop (SIGINT or SIGTERM on POSIX; Ctrl-C, Ctrl-Break or the
// console's closing on Windows), where the two systems differ
// (listen_wait_posix.cpp, listen_wait_windows.cpp). A stop that comes
// between two waits is kept for the next. One per process, on one thread.
#pragma once

#include <string>

#include "platform/win32.h"

class ListenWait {
 public:
  // Takes the stops from here on.
  ListenWait();
  ListenWait(const ListenWait&) = delete;
  ListenWait& operator=(const ListenWait&) = delete;

  // Whether a stop came.
  bool Stopped() const;

  // Waits until s has bytes (or its end) to read, or a stop comes. False,
  // with *error, when the wait itself failed.
  bool Wait(SOCKET s, std::string* error);
};
