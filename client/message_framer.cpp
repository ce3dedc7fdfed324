#include "client/message_framer.h"

#include <cstring>

void MessageFramer::Feed(const unsigned char* data, size_t length) {
  if (consumed_ > 0 && consumed_ == pending_.size()) {
    pending_.clear();
    consumed_ = 0;
  }
  pending_.append(reinterpret_cast<const char*>(data), length);
}

int MessageFramer::AnnouncedLength(const unsigned char* header) {
  if (std::memcmp(header, Message::kSignature, Message::kSignatureSize) != 0) return -1;
  const int count = static_cast<signed char>(header[Message::kFieldCountOffset]);
  if (count < 0 || count > Message::kMaxFields) return -1;
  int data = 0;
  for (int i = 0; i < count; ++i) {
    const int length = static_cast<signed char>(header[Message::kLengthsOffset + i]);
    if (length < 0) return -1;
    data += length;
  }
  if (data > Message::kDataSize) return -1;
  return Message::kHeaderSize + data;
}

MessageFramer::Result MessageFramer::Next(Message* message) {
  if (malformed_) return Result::kMalformed;
  if (Buffered() < static_cast<size_t>(Message::kHeaderSize)) return Result::kNeedMore;
  const auto* start = reinterpret_cast<const unsigned char*>(pending_.data()) + consumed_;
  const int length = AnnouncedLength(start);
  if (length < 0) {
    malformed_ = true;
    return Result::kMalformed;
  }
  if (Buffered() < static_cast<size_t>(length)) return Result::kNeedMore;
  message->Assign(start, length);
  consumed_ += length;
  if (consumed_ == pending_.size()) {
    pending_.clear();
    consumed_ = 0;
  } else if (consumed_ > 4096) {
    pending_.erase(0, consumed_);
    consumed_ = 0;
  }
  return Result::kMessage;
}

void MessageFramer::Reset() {
  pending_.clear();
  consumed_ = 0;
  malformed_ = false;
}
