// RunCommand: runs a program to its end, bounded in time, feeding it a text
// on standard input and collecting what it writes. Standard output and
// standard error go to temporary files, not pipes, so a daemon the program
// leaves behind cannot hold the call up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct CommandResult {
  bool started = false;    // fork succeeded
  bool timed_out = false;  // killed at the deadline
  int exit_status = -1;    // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;

  bool Succeeded() const { return started && !timed_out && exit_status == 0; }
  // One line for failure messages: the status and both streams.
  std::string Describe() const;
};

// argv[0] is the program's path. extra_env entries ("NAME=value") are added
// to the test program's environment.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& extra_env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
