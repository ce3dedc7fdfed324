#include "platform/console.h"

#include <cstdio>

void ConsoleWrite(const std::string& text) {
  // stdio's own lock keeps the text of one call together.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
