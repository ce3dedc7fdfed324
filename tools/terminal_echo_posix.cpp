// The terminal's echo on POSIX: the terminal's local ECHO flag.
#include <termios.h>
#include <unistd.h>

#include "tools/terminal_echo.h"

namespace {

// Turns terminal echo off for its life.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool WithEchoOff(const std::function<bool()>& read) {
  EchoOff quiet;
  return read();
}
