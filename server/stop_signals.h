// The signals that stop the server (SIGTERM, SIGINT): each is reported on
// standard error, then ends the process as it would have by default.
#pragma once

// Installs the reporting handlers. Before any "listening" line: whoever
// reads it may signal at once. beforeStopping (may be null) runs on a
// thread of its own after the report and before the process ends, so that
// the server can take its leave (the cluster's goodbye); a second stop
// signal meanwhile ends the process at once.
void ReportStopSignals(void (*beforeStopping)());
