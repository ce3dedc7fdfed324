/*
 * Fills, copies and compares the record of one client, keeping its id NUL-terminated in a fixed
 * array.
 */
#include "session/session.h"

#include <cstring>

Session::Session()
    : id{}, socket(INVALID_SOCKET), authenticated(0), strikes(2), peerAddress(0), features(0) {}

Session::Session(const Session& other) { *this = other; }

Session& Session::operator=(const Session& other) {
  std::memcpy(id, other.id, kMaxIdLength);
  id[kMaxIdLength] = '\0';
  socket = other.socket;
  authenticated = other.authenticated;
  strikes = other.strikes;
  peerAddress = other.peerAddress;
  features = other.features;
  return *this;
}

int Session::SetId(const char* text) {
  const size_t length = std::strlen(text);
  // Checked before the copy, so a refusal leaves id untouched: 16 bytes and the NUL fill the array
  // exactly, 17 return 0.
  if (length > static_cast<size_t>(kMaxIdLength)) return 0;
  std::memcpy(id, text, length + 1);
  return 1;
}

bool Session::HasId(const char* wanted) const {
  return wanted[0] != '\0' && std::strcmp(id, wanted) == 0;
}
