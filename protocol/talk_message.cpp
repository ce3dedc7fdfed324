/*
 * Packs a chat line into the three fields of a MSG_TALK and reads them back; the recipient's byte
 * travels in the param, outside the fields.
 */
#include "protocol/talk_message.h"

#include <cstring>

#include "protocol/command_codes.h"

Message TalkMessage::Build(const char* sender, int senderByte, int recipientByte,
                           const char* text) {
  Message talk;
  talk.SetCommand(MSG_TALK);
  talk.SetParam(recipientByte);
  talk.AppendField(sender);
  talk.AppendByteField(senderByte);
  // The 1 is senderByte's field: a 16-byte sender leaves kDataSize - 17 for the text.
  const int roomForText = Message::kDataSize - static_cast<int>(std::strlen(sender)) - 1;
  talk.AppendField(text, roomForText < 0 ? 0 : roomForText);
  return talk;
}

bool TalkMessage::Parse(const Message& message, TalkMessage* talk) {
  if (message.GetCommand() != MSG_TALK || message.GetFieldCount() != 3) return false;
  std::string senderByte;
  return message.ReadField(0, &talk->sender_) && message.ReadField(1, &senderByte) &&
         message.ReadField(2, &talk->text_);
}
