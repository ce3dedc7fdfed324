#include "tools/password_input.h"

#include <cstdio>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define STDIN_FILENO 0
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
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
#else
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
#endif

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
