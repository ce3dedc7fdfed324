// What /proc says of a process: whether it listens on a port yet (the
// kernel gives no notice of it), and for tests that pause one with SIGSTOP,
// whether it has stopped (the signal is delivered asynchronously, so a
// process may still run for a moment after kill() has returned).
#pragma once

#include <sys/types.h>

#include <chrono>

// True once every thread of pid shows as stopped, within timeout.
bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout);

// Whether the TCP table of pid's network namespace lists a socket in LISTEN
// state on port (any local address).
bool PortListens(pid_t pid, int port);
