// LoggedInSession: one logged-in connection as the operator's listing shows
// it: the member id, the client's address and when it logged in. A plain
// value, copied out of the roster's hold.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct LoggedInSession {
  std::string id;        // as it logged in, in the wire encoding
  uint32_t peerAddress;  // IPv4, network byte order
  std::time_t since;     // wall clock of the log-in
};
