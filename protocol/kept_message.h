// KeptMessage: one MSG_KEPT, a chat line kept for a member while they were
// logged in nowhere, handed to a client of theirs that turned kept lines on:
// the three fields of a MSG_TALK (the sender's id, the sender's byte, the
// text) and a fourth, the time the line was sent: 8 bytes, seconds since
// 1970-01-01 UTC, least significant first. The recipient's byte rides in
// the param, as in MSG_TALK. Build makes one, Parse reads one. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/message.h"

class KeptMessage {
 public:
  static constexpr int kTimeBytes = 8;

  // The text (up to its first NUL) is cut from its end to leave room for
  // the sender's whole id and the time.
  static Message Build(const std::string& sender, int senderByte, int recipientByte,
                       const std::string& text, int64_t sentAt);

  // False when the message is not MSG_KEPT or its four fields cannot be
  // read.
  static bool Parse(const Message& message, KeptMessage* kept);

  const std::string& Sender() const { return sender_; }
  const std::string& Text() const { return text_; }
  int64_t SentAt() const { return sentAt_; }

 private:
  std::string sender_;
  std::string text_;
  int64_t sentAt_ = 0;
};
