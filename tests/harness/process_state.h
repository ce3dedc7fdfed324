// What /proc says of a process, for tests that pause one with SIGSTOP: the
// signal is delivered asynchronously, so a process may still run for a
// moment after kill() has returned.
#pragma once

#include <sys/types.h>

#include <chrono>

// True once every thread of pid shows as stopped, within timeout.
bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout);
