#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

void ConsoleWrite(const std::string& text) {
  // One write call per text, straight to the descriptor: no stdio buffer to
  // flush or lock, and a line up to the pipe's atomic size never tears.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the log is gone; serving goes on
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}
