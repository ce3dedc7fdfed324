#include "tools/password_input.h"

#include <cstdio>
#include <iostream>

#include <termios.h>
#include <unistd.h>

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

bool ReadLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ReadHidden(const std::string& prompt, std::string& line) {
  std::cerr << prompt << std::flush;
  bool ok;
  {
    EchoOff quiet;
    ok = ReadLine(line);
  }
  std::cerr << '\n';
  return ok;
}

}  // namespace

bool ReadNewPassword(const std::string& prompt, std::string& password, std::string& error) {
  if (!isatty(STDIN_FILENO)) {
    if (ReadLine(password)) return true;
    error = "no password on standard input";
    return false;
  }
  std::string again;
  if (!ReadHidden(prompt, password) || !ReadHidden("Repeat it: ", again)) {
    error = "no password given";
    return false;
  }
  if (password != again) {
    error = "the two passwords differ";
    return false;
  }
  return true;
}
