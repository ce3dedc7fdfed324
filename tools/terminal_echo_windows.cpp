// The terminal's echo on Windows: the console's input mode.
#include <io.h>
#include <windows.h>

#include "tools/terminal_echo.h"

namespace {

// Turns console echo off for its life.
class EchoOff {
 public:
  EchoOff() : input_(GetStdHandle(STD_INPUT_HANDLE)) {
    if (!GetConsoleMode(input_, &saved_)) return;
    active_ = SetConsoleMode(input_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  ~EchoOff() {
    if (active_) SetConsoleMode(input_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

}  // namespace

bool StandardInputIsTerminal() { return _isatty(0) != 0; }

bool WithEchoOff(const std::function<bool()>& read) {
  EchoOff quiet;
  return read();
}
