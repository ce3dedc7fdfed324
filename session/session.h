// Session: what the server knows of one connected client. Copied by value;
// the SessionTable hands out copies and takes changes back whole.
#pragma once

#include <cstdint>

#include "platform/win32.h"

struct Session {
  // The width of tavu_member.id: a member id is 1 to 16 bytes.
  static constexpr int kMaxIdLength = 16;

  Session();
  Session(const Session& other);
  Session& operator=(const Session& other);

  // Stores text (up to its first NUL, at most kMaxIdLength bytes) whole as
  // the id: 1; a longer text: 0 and the id stays as it was.
  int SetId(const char* text);

  // Whether this session's id is wanted, byte for byte; an empty id (a
  // session before its log-in, or an empty wanted id) matches nothing.
  bool HasId(const char* wanted) const;

  char id[kMaxIdLength + 1];  // member id, NUL-terminated; empty until log-in
  SOCKET socket;
  int authenticated;     // 0, or 1 once logged in
  int strikes;           // 2, then -3, -4 as bad requests come in
  uint32_t peerAddress;  // the client's IPv4 address, network byte order
  uint32_t features;     // the protocol additions it turned on (FEATURE_* bits)
};
