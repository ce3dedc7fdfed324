// Standard output for the running log. ConsoleWrite hands its text to one
// writer thread, which writes what has come in batches: a few milliseconds
// at most after it came, every text whole and in the order the calls were
// made, and a busy server makes one write call for many lines instead of
// one each. The text is written exactly as given.
#pragma once

#include <string>

void ConsoleWrite(const std::string& text);

// Keeps the texts its thread hands to ConsoleWrite while it lives, and
// hands them over as one text when it ends, after the text given to End:
// a thread on a hot path says what it did once its work is done (sends
// first, console after), in one hand-over. The texts stay in the order they
// were written; other threads' texts may come before or after them, never
// between. At most one on a thread at a time; not for a scope that waits
// long, whose first lines an operator would want to see at once.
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

// Whether ConsoleWrite writes at all (the console setting; on at start).
// Any thread may turn it; texts handed over before it went off still go out.
void SetConsoleEnabled(bool on);

// Writes everything handed over so far before it returns. Runs by itself at
// exit(); anything that ends the process otherwise (_exit) calls it first.
void ConsoleFlush();
