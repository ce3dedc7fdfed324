/*
 * Unpacks a relayed talk message into sender and text; the sender's byte must be readable too but
 * is not kept.
 */
#include "client/talk_message.h"

#include "client/field_reader.h"
#include "protocol/command_codes.h"

bool TalkMessage::Parse(const Message& message, TalkMessage* talk) {
  if (message.GetCommand() != MSG_TALK || message.GetFieldCount() != 3) return false;
  const FieldReader fields(message);
  std::string senderByte;
  return fields.Read(0, &talk->sender_) && fields.Read(1, &senderByte) &&
         fields.Read(2, &talk->text_);
}
