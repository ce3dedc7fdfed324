/*
 * Keeps an offset just past the last occurrence counted, so each search covers newer output;
 * WaitFor asks only for the missing ones.
 */
#include "tests/harness/output_counter.h"

bool OutputCounter::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  if (count_ >= n) return true;
  std::optional<size_t> at = server_.WaitForOccurrences(text_, n - count_, offset_, timeout);
  if (!at) {
    Refresh();
    return count_ >= n;
  }
  offset_ = *at;
  count_ = n;
  return true;
}

size_t OutputCounter::Refresh() {
  std::string since = server_.OutputSince(offset_);
  for (size_t at = since.find(text_); at != std::string::npos;
       at = since.find(text_, at + text_.size())) {
    ++count_;
  }
  size_t last = since.rfind(text_);
  // With text "ab" and "xabyab" read, last is 4 and the offset moves by 6.
  if (last != std::string::npos) offset_ += last + text_.size();
  return count_;
}
