// The operator's request to read files again (certificates) while running:
// SIGHUP on POSIX systems. Windows has no such signal; there the wait ends at
// once and says so.
#pragma once

// Keeps the request from the calling thread and the threads it starts
// afterwards, so that only the thread that waits for it takes it. Called
// before any other thread starts.
void BlockReloadSignal();

// Waits for the next request: true once it has come, false when this system
// has no way to ask.
bool WaitForReloadSignal();
