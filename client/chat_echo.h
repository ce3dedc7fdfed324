// ChatEcho: the RES_ECHO reply to a chat line: the text as the server got it
// and the recipients it did not reach (no session for them), wire encoding.
// A plain value.
#pragma once

#include <string>
#include <vector>

#include "protocol/message.h"

class ChatEcho {
 public:
  // False when the reply is not RES_ECHO or its fields cannot be read.
  static bool Parse(const Message& reply, ChatEcho* echo);

  const std::string& Text() const { return text_; }
  const std::vector<std::string>& Unreached() const { return unreached_; }

 private:
  std::string text_;
  std::vector<std::string> unreached_;
};
