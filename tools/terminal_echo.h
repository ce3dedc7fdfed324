// The terminal's echo of what is typed on standard input, where Windows and
// POSIX differ: terminal_echo_posix.cpp and terminal_echo_windows.cpp.
#pragma once

#include <functional>

// Whether standard input is a terminal (a console on Windows).
bool StandardInputIsTerminal();

// Runs read with the echo turned off, when it can be, and restores it after;
// returns what read returned.
bool WithEchoOff(const std::function<bool()>& read);
