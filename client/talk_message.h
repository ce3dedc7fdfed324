// TalkMessage: one MSG_TALK the server relays unasked: the sender's id as it
// logged in, the sender's byte, the text; wire encoding. A plain value.
#pragma once

#include <string>

#include "protocol/message.h"

class TalkMessage {
 public:
  // False when the message is not MSG_TALK or its three fields cannot be read.
  static bool Parse(const Message& message, TalkMessage* talk);

  const std::string& Sender() const { return sender_; }
  const std::string& Text() const { return text_; }

 private:
  std::string sender_;
  std::string text_;
};
