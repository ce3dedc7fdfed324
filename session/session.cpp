#include "session/session.h"

#include <cstring>

Session::Session() : id{0, 0, 0, 0}, socket(INVALID_SOCKET), authenticated(0), strikes(2), peerAddress(0) {}

Session::Session(const Session& other) { *this = other; }

Session& Session::operator=(const Session& other) {
  std::memcpy(id, other.id, 3);
  id[3] = '\0';
  socket = other.socket;
  authenticated = other.authenticated;
  strikes = other.strikes;
  peerAddress = other.peerAddress;
  return *this;
}

int Session::SetId(const char* text) {
  const size_t length = std::strlen(text);
  if (length > 3) return 0;
  std::memcpy(id, text, length + 1);
  return 1;
}
