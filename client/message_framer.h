// MessageFramer: cuts the byte stream of one connection into whole Messages.
// Each message announces its own length in its header (32 bytes, then the
// field bytes its length slots add up to), so the framer keeps what it has
// been fed until a whole message is there. A header that cannot be a message
// (wrong signature, field count outside 0..13, a negative length, fields past
// the record) leaves the stream unreadable for good: there is no way to find
// the next message after it. Owned by one connection; one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/message.h"

class MessageFramer {
 public:
  enum class Result { kMessage, kNeedMore, kMalformed };

  void Feed(const unsigned char* data, size_t length);

  // kMessage: the oldest whole message is moved into *message. kNeedMore: no
  // whole message yet. kMalformed: the stream cannot be read any further.
  Result Next(Message* message);

  // Bytes fed but not yet taken out as messages.
  size_t Buffered() const { return pending_.size() - consumed_; }
  bool IsMalformed() const { return malformed_; }
  void Reset();

 private:
  std::string pending_;
  size_t consumed_ = 0;
  bool malformed_ = false;
};
