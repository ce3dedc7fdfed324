// ConsoleBatch: keeps the texts its thread hands to ConsoleWrite
// (console.h) while it lives, and hands them over as one text when it ends,
// after the text given to End: a thread on a hot path says what it did once
// its work is done (sends first, console after), in one hand-over. The
// texts stay in the order they were written; other threads' texts may come
// before or after them, never between. At most one on a thread at a time;
// not for a scope that waits long, whose first lines an operator would
// want to see at once. Made and ended on the same thread.
#pragma once

#include <string>

class ConsoleBatch {
 public:
  ConsoleBatch();
  // Hands over what it kept, when End did not.
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;

  // Hands over first and then the texts kept, as one text; from here this
  // thread's texts go straight again.
  void End(const std::string& first);
};
