// Session: what the server knows of one connected client. Copied by value;
// the SessionTable hands out copies and takes changes back whole.
#pragma once

#include <cstdint>

#include "platform/win32.h"

struct Session {
  Session();
  Session(const Session& other);
  Session& operator=(const Session& other);

  // Stores text (at most 3 characters) as the id: 1; a longer text: 0 and
  // the id stays as it was.
  int SetId(const char* text);

  char id[4];  // member id, NUL-terminated; empty until log-in
  SOCKET socket;
  int authenticated;  // 0, or 1 once logged in
  int strikes;        // 2, then -3, -4 as bad requests come in
  uint32_t peerAddress;  // the client's IPv4 address, network byte order
};
