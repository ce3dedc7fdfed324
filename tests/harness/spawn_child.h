// SpawnChild: fork and exec one program for the test kit, with its three
// standard streams, environment and descriptor limit given. Every
// descriptor the test program opened with O_CLOEXEC stays out of the child.
//
// WaitForChildExit waits, bounded, until a child has ended, and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Whole environment of the child, "NAME=value" entries.
  std::vector<std::string> env;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  // RLIMIT_NOFILE (soft and hard) of the child, when set.
  std::optional<unsigned long> max_open_files;
  // RLIMIT_NPROC (soft and hard) of the child, when set.
  std::optional<unsigned long> max_tasks;
  // The child's user and group id, when set (the parent must be root).
  std::optional<uid_t> run_as_uid;
  // The child is killed when the thread that spawned it ends.
  bool die_with_parent = true;
};

// The child's pid, or -1 (errno kept) when fork failed. An exec failure
// shows as exit status 127.
pid_t SpawnChild(const ChildLaunch& launch);

// The test program's environment without the variables whose names start
// with one of the prefixes, plus extra ("NAME=value") entries, which
// replace variables of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& drop_prefixes,
                                          const std::vector<std::string>& extra);

// Waits up to timeout for pid to end and reaps it: its wait status, or
// nothing when it is still running at the deadline.
std::optional<int> WaitForChildExit(pid_t pid, std::chrono::milliseconds timeout);
