// PresenceMessage: one MSG_PRESENCE, sent unasked to a client that turned
// presence on: field 0 the friend's id (as its friend list holds it), field
// 1 one byte, FRIEND_ONLINE (6) or FRIEND_OFFLINE (4); param 0. Build makes
// one, Parse reads one. A plain value.
#pragma once

#include <string>

#include "protocol/message.h"

class PresenceMessage {
 public:
  // The id is cut to what fits beside the state byte.
  static Message Build(const std::string& friendId, bool online);

  // False when the message is not MSG_PRESENCE or its two fields cannot be
  // read.
  static bool Parse(const Message& message, PresenceMessage* presence);

  const std::string& FriendId() const { return friendId_; }
  bool Online() const { return online_; }

 private:
  std::string friendId_;
  bool online_ = false;
};
