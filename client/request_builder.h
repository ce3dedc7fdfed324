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
  // A friend-list request names its first entry in 1 or 2 bytes.
  static constexpr int kMaxFirstEntry = 0xFFFF;

  // Each returns an empty string and fills *request, or returns why the
  // request cannot be sent (and *request is not to be used).
  static std::string Auth(const std::string& id, const std::string& password, Message* request);
  // From entry firstEntry on (0 to kMaxFirstEntry); the first page goes
  // without a field, as to any server.
  static std::string FriendList(int firstEntry, Message* request);
  static std::string AddFriend(const std::string& friendId, Message* request);
  static std::string DeleteFriend(const std::string& friendId, Message* request);
  // Each recipient gets the recipient byte 0. senderIdBytes is the length of
  // the sender's own id on the wire, which each talk message carries.
  static std::string Chat(const std::vector<std::string>& recipients, const std::string& text,
                          int senderIdBytes, Message* request);

  // Wire bytes a talk message has for the text beside the sender's id and
  // its byte.
  static int TalkTextRoom(int senderIdBytes);
  // Wire bytes a chat text may take beside these recipients and sender.
  static int ChatTextRoom(const std::vector<std::string>& recipients, int senderIdBytes);
};

static_assert(RequestBuilder::kMaxRecipients == 6, "six recipients fit in 13 fields");
