// FieldReader: reads the fields of a received Message as byte strings,
// refusing a field that GetField refuses. Borrows the message; one thread.
#pragma once

#include <string>

#include "protocol/message.h"

class FieldReader {
 public:
  explicit FieldReader(const Message& message) : message_(message) {}

  // False when field i is not present or cannot be read.
  bool Read(int i, std::string* field) const {
    if (i < 0 || i >= message_.GetFieldCount() || i >= Message::kMaxFields) return false;
    const int length = message_.GetFieldLength(i);
    if (length < 0) return false;
    char buffer[Message::kRecordSize + 1];
    if (message_.GetField(i, buffer) != 1) return false;
    field->assign(buffer, length);
    return true;
  }

 private:
  const Message& message_;
};
