#include "session/send_age.h"

void SendAge::Wrote(int64_t bytes, int64_t nowMs) {
  if (bytes <= 0) return;
  total_ += static_cast<uint64_t>(bytes);
  // Writes of the same millisecond share an entry, which bounds the list by
  // time as well as by the socket's send buffer.
  if (!writes_.empty() && writes_.back().ms == nowMs) {
    writes_.back().end = total_;
    return;
  }
  writes_.push_back(Write{total_, nowMs});
}

int64_t SendAge::OldestOnTheWay(int64_t unacknowledged) {
  if (unacknowledged < 0) {
    writes_.clear();
    return -1;
  }
  const uint64_t left = static_cast<uint64_t>(unacknowledged);
  const uint64_t gone = left >= total_ ? 0 : total_ - left;
  while (!writes_.empty() && writes_.front().end <= gone) writes_.pop_front();
  return writes_.empty() ? -1 : writes_.front().ms;
}
