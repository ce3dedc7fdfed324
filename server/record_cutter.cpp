#include "server/record_cutter.h"

#include <cstring>
#include <utility>

#include "protocol/message.h"

namespace {

// Whether the bytes are the signature, or its first bytes when fewer.
bool StartsRecord(const unsigned char* bytes, int n) {
  const int compared = n < Message::kSignatureSize ? n : Message::kSignatureSize;
  return compared > 0 && std::memcmp(bytes, Message::kSignature, compared) == 0;
}

bool BeginsWithSignature(const unsigned char* bytes, int n) {
  return n >= Message::kSignatureSize &&
         std::memcmp(bytes, Message::kSignature, Message::kSignatureSize) == 0;
}

}  // namespace

bool RecordCutter::Fill(const unsigned char* block, int n, int* pos) {
  if (wanted_ == 0) {
    const int need = Message::kHeaderSize - static_cast<int>(record_.size());
    const int take = n - *pos < need ? n - *pos : need;
    record_.append(reinterpret_cast<const char*>(block + *pos), take);
    *pos += take;
    if (static_cast<int>(record_.size()) < Message::kHeaderSize) return false;
    // 0 for lengths that cannot be read.
    const int announced =
        Message::AnnouncedLength(reinterpret_cast<const unsigned char*>(record_.data()));
    wanted_ = announced < 0 ? 0 : announced;
    if (wanted_ == 0) {
      // Unreadable lengths: the record is what this block still holds.
      record_.append(reinterpret_cast<const char*>(block + *pos), n - *pos);
      *pos = n;
      return true;
    }
  }
  const int need = wanted_ - static_cast<int>(record_.size());
  const int take = n - *pos < need ? n - *pos : need;
  record_.append(reinterpret_cast<const char*>(block + *pos), take);
  *pos += take;
  return static_cast<int>(record_.size()) == wanted_;
}

void RecordCutter::Finish(std::vector<std::string>& records) {
  padding_ = wanted_ != 0 ? Message::kRecordSize - static_cast<int>(record_.size()) : 0;
  records.push_back(std::move(record_));
  record_.clear();
  record_.reserve(Message::kRecordSize);  // one allocation a record, not one per part
  wanted_ = 0;
  pending_ = false;
}

void RecordCutter::SkipPadding(const unsigned char* block, int n, int* pos) {
  while (*pos < n && padding_ > 0 && block[*pos] == 0) {
    ++*pos;
    --padding_;
  }
  if (*pos < n) padding_ = 0;
}

void RecordCutter::Take(const unsigned char* block, int n, int64_t nowMs,
                        std::vector<std::string>& records) {
  if (n <= 0) return;
  lastArrivalMs_ = nowMs;
  int pos = 0;
  if (pending_) {
    if (BeginsWithSignature(block, n)) {
      Finish(records);  // a new request began: the pending one goes as it is
    } else {
      if (!Fill(block, n, &pos)) return;
      Finish(records);
      SkipPadding(block, n, &pos);
    }
  } else if (padding_ > 0 && block[0] == 0) {
    SkipPadding(block, n, &pos);  // the rest of the last record's 100 bytes
  } else if (!StartsRecord(block, n)) {
    padding_ = 0;
    records.emplace_back(reinterpret_cast<const char*>(block), n);
    return;
  }
  // At a record start from here on.
  while (pos < n && StartsRecord(block + pos, n - pos)) {
    pending_ = true;
    if (!Fill(block, n, &pos)) return;
    Finish(records);
    SkipPadding(block, n, &pos);
  }
  // Anything left does not begin with the signature: ignored.
}

void RecordCutter::Expire(int64_t nowMs, std::vector<std::string>& records) {
  if (pending_ && WaitMs(nowMs) == 0) {
    Finish(records);
    padding_ = 0;  // what comes after a record cut short is a block of its own
  }
}

int64_t RecordCutter::WaitMs(int64_t nowMs) const {
  if (!pending_) return -1;
  const int64_t left = lastArrivalMs_ + kHoldMs - nowMs;
  return left > 0 ? left : 0;
}
