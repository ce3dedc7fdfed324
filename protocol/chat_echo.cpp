/*
 * Packs unreached recipients into an echo as id and byte pairs behind the text in field 0, and
 * unpacks them into parallel lists.
 */
#include "protocol/chat_echo.h"

#include <cstring>

#include "protocol/command_codes.h"

bool ChatEcho::AppendUnreached(Message* echo, const char* id, int recipientByte) {
  const int idLength = static_cast<int>(std::strlen(id));
  // Room for both fields is checked before either is appended, so an id never stands without its
  // byte.
  if (echo->GetFieldCount() + 2 > Message::kMaxFields || echo->RemainingData() < idLength + 1)
    return false;
  echo->AppendField(id);
  echo->AppendByteField(recipientByte);
  return true;
}

bool ChatEcho::Parse(const Message& reply, ChatEcho* echo) {
  echo->text_.clear();
  echo->unreached_.clear();
  echo->kept_.clear();
  echo->cut_ = false;
  if (reply.GetCommand() != RES_ECHO) return false;
  const int marks = reply.GetReservedByte();
  echo->cut_ = (marks & 1) != 0;
  if (!reply.ReadField(0, &echo->text_)) return false;
  const int count = reply.GetFieldCount();
  for (int i = 1; i < count; i += 2) {
    std::string id;
    if (!reply.ReadField(i, &id)) return false;
    const int u = static_cast<int>(echo->unreached_.size());
    echo->unreached_.push_back(id);
    // Recipient 0 is bit 1 (2), recipient 2 is bit 3 (8).
    echo->kept_.push_back(u < kMaxKeptMarks && (marks & 2 << u) != 0);
  }
  // Text plus whole pairs makes an odd count.
  return count % 2 == 1;
}
