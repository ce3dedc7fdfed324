/*
 * Reads one line from a pipe, or two matching hidden entries from a terminal, and leaves emptiness
 * and length to the caller.
 */
#include "tools/password_input.h"

#include <cstdio>
#include <iostream>

#include "tools/terminal_echo.h"

namespace {

bool ReadLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  // A line ending in CR LF leaves the CR behind, which would become part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ReadHidden(const std::string& prompt, std::string& line) {
  std::cerr << prompt << std::flush;
  const bool ok = WithEchoOff([&line] { return ReadLine(line); });
  std::cerr << '\n';
  return ok;
}

}  // namespace

bool ReadNewPassword(const std::string& prompt, std::string& password, std::string& error) {
  if (!StandardInputIsTerminal()) {
    if (ReadLine(password)) return true;
    error = "no password on standard input";
    return false;
  }
  std::string again;
  // Short-circuits: when the first entry fails, the second prompt is not shown.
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
