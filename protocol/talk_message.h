// TalkMessage: one MSG_TALK the server relays unasked to a chat recipient:
// the sender's id as it logged in, the sender's byte (the chat request's
// param), the text; the recipient's byte rides in the param. Texts are in the
// wire encoding. Build makes one, Parse reads one. A plain value.
#pragma once

#include <string>

#include "protocol/message.h"

class TalkMessage {
 public:
  // The MSG_TALK for sender's text. It always carries its three fields: the
  // text (up to its first NUL) is cut from its end to leave room for the
  // sender's whole id.
  static Message Build(const char* sender, int senderByte, int recipientByte, const char* text);

  // False when the message is not MSG_TALK or its three fields cannot be read.
  static bool Parse(const Message& message, TalkMessage* talk);

  const std::string& Sender() const { return sender_; }
  const std::string& Text() const { return text_; }

 private:
  std::string sender_;
  std::string text_;
};
