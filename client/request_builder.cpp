/*
 * Checks the arguments first and touches *request only once nothing is left to refuse, so a
 * refusal leaves the caller's message as it was. A request is then built afresh: the command, then
 * its fields one by one in a fixed order. The results of the appends are not looked at, which is
 * why sizes and counts have to be settled by the checks before them.
 */
#include "client/request_builder.h"

#include <algorithm>

#include "protocol/command_codes.h"

namespace {

// Counts wire bytes, not characters, so nine characters of two bytes each make 18 and are refused.
// An empty result means the id may go.
std::string CheckId(const std::string& what, const std::string& id) {
  if (id.empty()) return what + " is empty";
  if (id.size() > static_cast<size_t>(RequestBuilder::kMaxIdBytes))
    return what + " takes " + std::to_string(id.size()) + " bytes on the wire; at most " +
           std::to_string(RequestBuilder::kMaxIdBytes) + " are allowed";
  if (id.find('\0') != std::string::npos) return what + " holds a NUL byte";
  return "";
}

bool Append(Message* request, const std::string& bytes) {
  return request->AppendBytes(bytes.data(), static_cast<int>(bytes.size())) >= 0;
}

std::string FriendRequest(uint32_t command, const std::string& friendId, Message* request) {
  const std::string bad = CheckId("the friend id", friendId);
  if (!bad.empty()) return bad;
  *request = Message();
  request->SetCommand(command);
  Append(request, friendId);
  return "";
}

}  // namespace

std::string RequestBuilder::Auth(const std::string& id, const std::string& password,
                                 Message* request) {
  const std::string bad = CheckId("the member id", id);
  if (!bad.empty()) return bad;
  if (password.empty()) return "the password is empty";
  if (password.size() > static_cast<size_t>(kMaxPasswordBytes))
    return "the password takes " + std::to_string(password.size()) +
           " bytes on the wire; at most " + std::to_string(kMaxPasswordBytes) + " are allowed";
  *request = Message();
  request->SetCommand(REQ_AUTH);
  Append(request, id);
  Append(request, password);
  return "";
}

std::string RequestBuilder::FriendList(int firstEntry, Message* request) {
  if (firstEntry < 0 || firstEntry > kMaxFirstEntry)
    return "a friend list cannot start at entry " + std::to_string(firstEntry);
  *request = Message();
  request->SetCommand(REQ_INFO);
  if (firstEntry > 0) {
    // Little-endian, in as few bytes as it takes.
    const char index[2] = {static_cast<char>(firstEntry & 0xFF),
                           static_cast<char>(firstEntry >> 8)};
    // Entry 200 goes as the one byte C8; entry 300, 0x012C, as 2C 01.
    request->AppendBytes(index, firstEntry > 0xFF ? 2 : 1);
  }
  return "";
}

std::string RequestBuilder::AddFriend(const std::string& friendId, Message* request) {
  return FriendRequest(REQ_ADD, friendId, request);
}

std::string RequestBuilder::DeleteFriend(const std::string& friendId, Message* request) {
  return FriendRequest(REQ_DELETE, friendId, request);
}

int RequestBuilder::TalkTextRoom(int senderIdBytes) {
  return std::max(0, Message::kDataSize - senderIdBytes - 1);
}

// The text has to fit twice, beside the recipients in this request and beside the sender's id in
// the talk message, and the tighter room counts. Recipients of 5 and 7 bytes take 14 and a sender
// of 10 takes 11, so the request decides; with one recipient of 3 bytes, taking 4, the talk
// message does.
int RequestBuilder::ChatTextRoom(const std::vector<std::string>& recipients, int senderIdBytes) {
  int room = Message::kDataSize;
  for (const std::string& id : recipients) room -= static_cast<int>(id.size()) + 1;
  return std::max(0, std::min(room, TalkTextRoom(senderIdBytes)));
}

std::string RequestBuilder::Chat(const std::vector<std::string>& recipients,
                                 const std::string& text, int senderIdBytes, Message* request) {
  if (recipients.empty()) return "no recipient given";
  if (recipients.size() > static_cast<size_t>(kMaxRecipients))
    return std::to_string(recipients.size()) + " recipients given; at most " +
           std::to_string(kMaxRecipients) + " fit in one message";
  for (const std::string& id : recipients) {
    const std::string bad = CheckId("the recipient id", id);
    if (!bad.empty()) return bad;
  }
  if (text.empty()) return "the text is empty";
  if (text.find('\0') != std::string::npos) return "the text holds a NUL byte";
  const int room = ChatTextRoom(recipients, senderIdBytes);
  if (text.size() > static_cast<size_t>(room))
    return "the text takes " + std::to_string(text.size()) + " bytes on the wire; at most " +
           std::to_string(room) + " fit in one message" +
           (recipients.size() > 1 ? " with these recipients" : "") + "; nothing was sent";
  *request = Message();
  request->SetCommand(REQ_CHAT);
  // Each recipient makes two fields and the text comes last, so six recipients fill 2 * 6 + 1 =
  // 13.
  for (const std::string& id : recipients) {
    Append(request, id);
    request->AppendByteField(0);
  }
  Append(request, text);
  return "";
}
