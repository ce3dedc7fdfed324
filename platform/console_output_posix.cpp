// The console's output on POSIX: the standard output descriptor.
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console_output.h"

namespace console_output {

void WriteAll(const std::string& text) {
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

void Pause(long nanos) {
  const timespec gather{0, nanos};
  nanosleep(&gather, nullptr);
}

}  // namespace console_output
