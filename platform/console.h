// Standard output for the running log. ConsoleWrite hands its text to one
// writer thread, which writes what has come in batches: a few milliseconds
// at most after it came, every text whole and in the order the calls were
// made, and a busy server makes one write call for many lines instead of
// one each. The text is written exactly as given.
#pragma once

#include <string>

void ConsoleWrite(const std::string& text);

// Whether ConsoleWrite writes at all (the console setting; on at start).
// Any thread may turn it; texts handed over before it went off still go out.
void SetConsoleEnabled(bool on);

// Writes everything handed over so far before it returns. Runs by itself at
// exit(); anything that ends the process otherwise (_exit) calls it first.
void ConsoleFlush();
