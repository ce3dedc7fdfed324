/*
 * Takes in the stream in whatever pieces arrive and gives back at most one whole message per call
 * of Next, so the caller asks again after a Feed until the result is something else. consumed_
 * marks how far pending_ has been handed out.
 */
#include "client/message_framer.h"

#include <cstring>

void MessageFramer::Feed(const unsigned char* data, size_t length) {
  if (consumed_ > 0 && consumed_ == pending_.size()) {
    pending_.clear();
    consumed_ = 0;
  }
  pending_.append(reinterpret_cast<const char*>(data), length);
}

MessageFramer::Result MessageFramer::Next(Message* message) {
  if (malformed_) return Result::kMalformed;
  if (Buffered() < static_cast<size_t>(Message::kHeaderSize)) return Result::kNeedMore;
  const auto* start = reinterpret_cast<const unsigned char*>(pending_.data()) + consumed_;
  const bool signed_ = std::memcmp(start, Message::kSignature, Message::kSignatureSize) == 0;
  const int length = signed_ ? Message::AnnouncedLength(start) : -1;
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
    // Erasing moves the unread bytes down, so it waits until over 4096 handed-out bytes have
    // gathered.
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
