/*
 * Carries a friend's id and state as two fields, cutting an overlong id so that the state still
 * fits.
 */
#include "protocol/presence_message.h"

#include "protocol/command_codes.h"

Message PresenceMessage::Build(const std::string& friendId, bool online) {
  Message message;
  message.SetCommand(MSG_PRESENCE);
  // One data byte is held back for the state: a 70-byte id is cut to 67.
  const int room = Message::kDataSize - 1;
  const int length =
      static_cast<int>(friendId.size()) < room ? static_cast<int>(friendId.size()) : room;
  message.AppendBytes(friendId.data(), length);
  message.AppendByteField(online ? FRIEND_ONLINE : FRIEND_OFFLINE);
  return message;
}

bool PresenceMessage::Parse(const Message& message, PresenceMessage* presence) {
  if (message.GetCommand() != MSG_PRESENCE || message.GetFieldCount() != 2) return false;
  std::string state;
  if (!message.ReadField(0, &presence->friendId_) || !message.ReadField(1, &state) ||
      state.size() != 1)
    return false;
  // A state byte other than FRIEND_ONLINE reads as offline.
  presence->online_ = static_cast<unsigned char>(state[0]) == FRIEND_ONLINE;
  return true;
}
