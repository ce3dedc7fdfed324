/*
 * Unpacks an echo reply: field 0 is the text, then come pairs of fields whose first is an
 * unreached recipient's id.
 */
#include "client/chat_echo.h"

#include "client/field_reader.h"
#include "protocol/command_codes.h"

bool ChatEcho::Parse(const Message& reply, ChatEcho* echo) {
  echo->text_.clear();
  echo->unreached_.clear();
  echo->cut_ = false;
  if (reply.GetCommand() != RES_ECHO) return false;
  echo->cut_ = reply.GetReservedByte() == 1;
  const FieldReader fields(reply);
  if (!fields.Read(0, &echo->text_)) return false;
  const int count = reply.GetFieldCount();
  for (int i = 1; i < count; i += 2) {
    std::string id;
    if (!fields.Read(i, &id)) return false;
    echo->unreached_.push_back(id);
  }
  // 5 fields are the text and two whole pairs.
  return count % 2 == 1;
}
