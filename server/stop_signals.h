// The signals that stop the server (SIGTERM, SIGINT): each is reported on
// standard error, then ends the process as it would have by default.
#pragma once

// Takes the stop signals for the stopping thread alone. Called on the main
// thread before any other thread starts (they inherit the block), and so
// before any "listening" line: whoever reads it may signal at once.
void ReportStopSignals();

// Once set, beforeStopping runs on the stopping thread after the report and
// before the process ends, so that the server can take its leave (the
// cluster's goodbye). A signal before it is set ends the server at once.
void SetBeforeStopping(void (*beforeStopping)());

#ifdef _WIN32
// The stop the Windows service manager asks for (service_windows.cpp) takes
// the same leave as a stop signal: beforeStopping, when it is set, runs on
// the calling thread.
void TakeLeaveBeforeStopping();
#endif
