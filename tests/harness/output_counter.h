// OutputCounter: counts one text in a server's standard output as it grows,
// scanning each byte once, for loops that wait on thousands of lines (a
// plain WaitForOccurrences rescans from its offset every time).
//
//   OutputCounter closed(server, "Connection Closed\n");
//   ASSERT_TRUE(closed.WaitFor(cycles));
//
// Counts from the offset given at construction. Use from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/harness/server_process.h"

class OutputCounter {
 public:
  OutputCounter(ServerProcess& server, std::string text, size_t from_offset = 0)
      : server_(server), text_(std::move(text)), offset_(from_offset) {}

  // Waits until the text has occurred at least n times; false at the
  // deadline or when the server ended first. Count() is then up to date.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = ServerProcess::kDefaultTimeout);
  // Occurrences seen so far (as of the last call).
  size_t Count() const { return count_; }
  // Takes in what the server has written since, without waiting.
  size_t Refresh();

 private:
  ServerProcess& server_;
  std::string text_;
  size_t offset_;  // just past the last occurrence counted
  size_t count_ = 0;
};
