// RequestBuilder: builds the five requests a member sends, from texts already
// in the wire encoding, and refuses before anything is sent what the server
// would cut, refuse or cannot carry on to a recipient. Limits are counted in
// wire bytes. Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "protocol/message.h"

class RequestBuilder {
 public:
  // A log-in id or password is 1 to 16 bytes; the server refuses the rest.
  static constexpr int kMaxIdBytes = 16;
  static constexpr int kMaxPasswordBytes = 16;
  // 13 field slots: text plus two fields per recipient.
  static constexpr int kMaxRecipients = (Message::kMaxFields - 1) / 2;
  // The talk message carries a sender id of up to 3 bytes and one byte
  // beside the text in the 68 data bytes.
  static constexpr int kMaxSenderIdBytes = 3;
  static constexpr int kMaxTalkTextBytes = Message::kDataSize - kMaxSenderIdBytes - 1;

  // Each returns an empty string and fills *request, or returns why the
  // request cannot be sent (and *request is not to be used).
  static std::string Auth(const std::string& id, const std::string& password,
                          Message* request);
  static std::string FriendList(Message* request);
  static std::string AddFriend(const std::string& friendId, Message* request);
  static std::string DeleteFriend(const std::string& friendId, Message* request);
  // Each recipient gets the recipient byte 0.
  static std::string Chat(const std::vector<std::string>& recipients,
                          const std::string& text, Message* request);

  // Wire bytes a chat text may take beside these recipients.
  static int ChatTextRoom(const std::vector<std::string>& recipients);
};

static_assert(RequestBuilder::kMaxRecipients == 6, "six recipients fit in 13 fields");
static_assert(RequestBuilder::kMaxTalkTextBytes == 64, "64 text bytes fit beside a sender");
