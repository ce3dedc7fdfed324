#include "server/fatal_error.h"

#include <unistd.h>

#include <cstdio>

#include "platform/console.h"

void FatalError(const char* message) {
  ConsoleFlush();  // the log's last lines come before the reason
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  // Other threads may be inside the database library: ending without running
  // static destructors keeps them from tearing it down under those threads.
  _exit(1);
}
